// Named events with payloads of named, typed items, delivered to listeners in order.
#ifndef VUZI_EVENTS_H
#define VUZI_EVENTS_H

#include "guest/linux/multiplexer/vuzi.h"

struct event_payload;
struct window;
struct window_pane;
struct event_payload_item;
struct event_listener;
struct client;
struct session;
struct winlink;
struct cmd_find_state;
struct format_tree;

enum event_payload_type {
	EVENT_PAYLOAD_STRING,
	EVENT_PAYLOAD_NUMBER,
	EVENT_PAYLOAD_INT,
	EVENT_PAYLOAD_UINT,
	EVENT_PAYLOAD_CLIENT,
	EVENT_PAYLOAD_SESSION,
	EVENT_PAYLOAD_WINDOW,
	EVENT_PAYLOAD_PANE,
	EVENT_PAYLOAD_POINTER
};

typedef void (*event_listener_cb)(const char *, struct event_payload *, void *);
typedef void (*event_payload_free_cb)(void *);
typedef char *(*event_payload_print_cb)(void *);

struct event_payload *event_payload_create(void);
void event_payload_free(struct event_payload *);
void event_payload_set_string(struct event_payload *, const char *, const char *, ...)
    printflike(3, 4);
void event_payload_set_number(struct event_payload *, const char *, long long);
void event_payload_set_int(struct event_payload *, const char *, int);
void event_payload_set_uint(struct event_payload *, const char *, u_int);
void event_payload_set_pointer(struct event_payload *, const char *, void *,
    event_payload_free_cb, event_payload_print_cb);
void event_payload_set_window(struct event_payload *, const char *, struct window *);
void event_payload_set_pane(struct event_payload *, const char *, struct window_pane *);
void event_payload_set_client(struct event_payload *, const char *, struct client *);
void event_payload_set_session(struct event_payload *, const char *, struct session *);
struct client *event_payload_get_client(struct event_payload *, const char *);
struct session *event_payload_get_session(struct event_payload *, const char *);
void event_payload_set_target(struct event_payload *, struct cmd_find_state *);
int event_payload_get_target(struct event_payload *, struct cmd_find_state *);
void event_payload_to_format(struct event_payload *, struct format_tree *, const char *);
void events_fire_session(const char *, struct session *);
void events_fire_winlink(const char *, struct winlink *);
void events_fire_client(const char *, struct client *);
struct window *event_payload_get_window(struct event_payload *, const char *);
struct window_pane *event_payload_get_pane(struct event_payload *, const char *);
void events_fire_window(const char *, struct window *);
void events_fire_pane(const char *, struct window_pane *);
const char *event_payload_get_string(struct event_payload *, const char *);
long long event_payload_get_number(struct event_payload *, const char *);
int event_payload_get_int(struct event_payload *, const char *, int *);
int event_payload_get_uint(struct event_payload *, const char *, u_int *);
void *event_payload_get_pointer(struct event_payload *, const char *);
char *event_payload_get_text(struct event_payload *, const char *);
struct event_payload_item *event_payload_first(struct event_payload *);
struct event_payload_item *event_payload_next(struct event_payload_item *);
const char *event_payload_item_name(struct event_payload_item *);
enum event_payload_type event_payload_item_type(struct event_payload_item *);
char *event_payload_value_to_string(struct event_payload_item *);
void event_payload_print_value(struct event_payload_item *, struct evbuffer *);
void event_payload_log(struct event_payload *, const char *, ...) printflike(2, 3);

struct event_listener *events_add_listener(const char *, event_listener_cb, void *);
void events_remove_listener(struct event_listener *);
void events_fire(const char *, struct event_payload *);

#endif
