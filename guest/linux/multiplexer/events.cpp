// Events: listeners in registration order, payloads of named items freed after delivery.
#include <list>
#include <map>
#include <string>

#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/format.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/window.h"

struct event_payload_item {
	struct event_payload *payload;
	std::string name;
	enum event_payload_type type;
	std::string string;
	long long number;
	void *pointer;
	event_payload_free_cb free_cb;
	event_payload_print_cb print_cb;
};

struct event_payload {
	std::map<std::string, event_payload_item *> items;
	/* Where a command would run for this event; the winlink is kept as its index. */
	struct session *session = nullptr;
	int window_index = -1;
	struct window *window = nullptr;
	struct window_pane *pane = nullptr;
};

struct event_listener {
	std::string name;
	event_listener_cb cb;
	void *data;
	int removed;
	u_int id;
};

/* Never destroyed: listeners may live as long as the process, and stay reachable to the end. */
static std::list<event_listener *> &events_listeners = *new std::list<event_listener *>;
static u_int events_next_id;
static u_int events_depth;

struct event_payload *
event_payload_create(void)
{
	return new event_payload;
}

static void
event_payload_free_value(struct event_payload_item *item)
{
	if (item->type == EVENT_PAYLOAD_POINTER && item->free_cb != NULL)
		item->free_cb(item->pointer);
	if (item->type == EVENT_PAYLOAD_WINDOW)
		window_remove_ref((struct window *)item->pointer, "event_payload_free_value");
	if (item->type == EVENT_PAYLOAD_PANE)
		window_pane_remove_ref((struct window_pane *)item->pointer, "event_payload_free_value");
	if (item->type == EVENT_PAYLOAD_SESSION)
		session_remove_ref((struct session *)item->pointer, "event_payload_free_value");
	if (item->type == EVENT_PAYLOAD_CLIENT)
		server_client_unref((struct client *)item->pointer);
	delete item;
}

static void
event_payload_clear_target(struct event_payload *payload, const char *reason)
{
	if (payload->session != NULL)
		session_remove_ref(payload->session, reason);
	if (payload->window != NULL)
		window_remove_ref(payload->window, reason);
	if (payload->pane != NULL)
		window_pane_remove_ref(payload->pane, reason);
	payload->session = NULL;
	payload->window_index = -1;
	payload->window = NULL;
	payload->pane = NULL;
}

void
event_payload_free(struct event_payload *payload)
{
	if (payload == NULL)
		return;
	for (auto &it : payload->items)
		event_payload_free_value(it.second);
	event_payload_clear_target(payload, "event_payload_free_target");
	delete payload;
}

static struct event_payload_item *
event_payload_add(struct event_payload *payload, const char *name, enum event_payload_type type)
{
	auto found = payload->items.find(name);
	struct event_payload_item *item;

	if (found != payload->items.end()) {
		event_payload_free_value(found->second);
		payload->items.erase(found);
	}
	item = new event_payload_item{ payload, name, type, "", 0, nullptr, nullptr, nullptr };
	payload->items.emplace(name, item);
	return item;
}

static struct event_payload_item *
event_payload_find(struct event_payload *payload, const char *name)
{
	auto found = payload->items.find(name);

	if (found == payload->items.end())
		return NULL;
	return found->second;
}

void
event_payload_set_string(struct event_payload *payload, const char *name, const char *fmt, ...)
{
	va_list ap;
	char *s;

	va_start(ap, fmt);
	xvasprintf(&s, fmt, ap);
	va_end(ap);
	event_payload_add(payload, name, EVENT_PAYLOAD_STRING)->string = s;
	free(s);
}

void
event_payload_set_number(struct event_payload *payload, const char *name, long long value)
{
	event_payload_add(payload, name, EVENT_PAYLOAD_NUMBER)->number = value;
}

void
event_payload_set_int(struct event_payload *payload, const char *name, int value)
{
	event_payload_add(payload, name, EVENT_PAYLOAD_INT)->number = value;
}

void
event_payload_set_uint(struct event_payload *payload, const char *name, u_int value)
{
	event_payload_add(payload, name, EVENT_PAYLOAD_UINT)->number = value;
}

void
event_payload_set_pointer(struct event_payload *payload, const char *name, void *pointer,
    event_payload_free_cb free_cb, event_payload_print_cb print_cb)
{
	struct event_payload_item *item;

	item = event_payload_add(payload, name, EVENT_PAYLOAD_POINTER);
	item->pointer = pointer;
	item->free_cb = free_cb;
	item->print_cb = print_cb;
}

void
event_payload_set_window(struct event_payload *payload, const char *name, struct window *w)
{
	window_add_ref(w, "event_payload_set_window");
	event_payload_add(payload, name, EVENT_PAYLOAD_WINDOW)->pointer = w;
}

void
event_payload_set_pane(struct event_payload *payload, const char *name, struct window_pane *wp)
{
	window_pane_add_ref(wp, "event_payload_set_pane");
	event_payload_add(payload, name, EVENT_PAYLOAD_PANE)->pointer = wp;
}

void
event_payload_set_client(struct event_payload *payload, const char *name, struct client *c)
{
	c->references++;
	event_payload_add(payload, name, EVENT_PAYLOAD_CLIENT)->pointer = c;
}

void
event_payload_set_session(struct event_payload *payload, const char *name, struct session *s)
{
	session_add_ref(s, "event_payload_set_session");
	event_payload_add(payload, name, EVENT_PAYLOAD_SESSION)->pointer = s;
}

struct client *
event_payload_get_client(struct event_payload *payload, const char *name)
{
	struct event_payload_item *item = event_payload_find(payload, name);

	if (item == NULL || item->type != EVENT_PAYLOAD_CLIENT)
		return NULL;
	return (struct client *)item->pointer;
}

struct session *
event_payload_get_session(struct event_payload *payload, const char *name)
{
	struct event_payload_item *item = event_payload_find(payload, name);

	if (item == NULL || item->type != EVENT_PAYLOAD_SESSION)
		return NULL;
	return (struct session *)item->pointer;
}

void
event_payload_set_target(struct event_payload *payload, struct cmd_find_state *fs)
{
	const char *reason = "event_payload_set_target";
	struct window *w;

	event_payload_clear_target(payload, "event_payload_free_target");
	if (fs == NULL)
		return;
	if (fs->s != NULL) {
		payload->session = fs->s;
		session_add_ref(fs->s, reason);
	}
	if (fs->wl != NULL) {
		payload->window_index = fs->wl->idx;
		if (payload->session == NULL) {
			payload->session = fs->wl->session;
			session_add_ref(payload->session, reason);
		}
	}
	w = fs->w != NULL ? fs->w : (fs->wl != NULL ? fs->wl->window : NULL);
	if (w != NULL) {
		payload->window = w;
		window_add_ref(w, reason);
	}
	if (fs->wp != NULL) {
		payload->pane = fs->wp;
		window_pane_add_ref(fs->wp, reason);
	}
}

/* Rebuilds a command target from what the event stored, as much of it as still exists. */
int
event_payload_get_target(struct event_payload *payload, struct cmd_find_state *fs)
{
	struct session *s = payload->session;
	struct winlink *wl = NULL;
	struct window_pane *wp = payload->pane;

	if (s != NULL && !session_alive(s))
		s = NULL;
	if (wp != NULL && (wp->flags & PANE_DESTROYING))
		wp = NULL;
	if (s != NULL && payload->window_index != -1 && payload->window != NULL) {
		wl = winlink_find_by_index(&s->windows, payload->window_index);
		if (wl != NULL && wl->window != payload->window)
			wl = NULL;
	}

	cmd_find_clear_state(fs, 0);
	fs->s = s;
	fs->wl = wl;
	fs->w = payload->window;
	fs->wp = wp;
	fs->idx = wl != NULL ? wl->idx : -1;
	if (fs->s != NULL && fs->wl != NULL && fs->wp != NULL && cmd_find_valid_state(fs))
		return 1;

	if (wl != NULL) {
		cmd_find_from_winlink(fs, wl, 0);
		if (wp != NULL && window_has_pane(wl->window, wp))
			fs->wp = wp;
		if (cmd_find_valid_state(fs))
			return 1;
	}
	if (wp != NULL && cmd_find_from_pane(fs, wp, 0) == 0 && cmd_find_valid_state(fs))
		return 1;
	if (s != NULL) {
		cmd_find_from_session(fs, s, 0);
		if (payload->window != NULL &&
		    (wl = winlink_find_by_window(&s->windows, payload->window)) != NULL)
			cmd_find_from_winlink(fs, wl, 0);
		if (cmd_find_valid_state(fs))
			return 1;
	}
	if (cmd_find_from_nothing(fs, 0) == 0)
		return 1;
	cmd_find_clear_state(fs, 0);
	return 0;
}

void
event_payload_to_format(struct event_payload *payload, struct format_tree *ft, const char *prefix)
{
	char *value;

	if (prefix == NULL)
		prefix = "";
	for (auto &it : payload->items) {
		struct event_payload_item *item = it.second;
		if (it.first[0] == '_')
			continue;
		value = event_payload_value_to_string(item);
		format_add(ft, (prefix + it.first).c_str(), "%s", value);
		free(value);
		if (item->type == EVENT_PAYLOAD_SESSION) {
			format_add(ft, (prefix + it.first + "_name").c_str(), "%s",
			    ((struct session *)item->pointer)->name);
		} else if (item->type == EVENT_PAYLOAD_WINDOW) {
			format_add(ft, (prefix + it.first + "_name").c_str(), "%s",
			    ((struct window *)item->pointer)->name);
		}
	}
}

struct window *
event_payload_get_window(struct event_payload *payload, const char *name)
{
	struct event_payload_item *item = event_payload_find(payload, name);

	if (item == NULL || item->type != EVENT_PAYLOAD_WINDOW)
		return NULL;
	return (struct window *)item->pointer;
}

struct window_pane *
event_payload_get_pane(struct event_payload *payload, const char *name)
{
	struct event_payload_item *item = event_payload_find(payload, name);

	if (item == NULL || item->type != EVENT_PAYLOAD_PANE)
		return NULL;
	return (struct window_pane *)item->pointer;
}

void
events_fire_window(const char *name, struct window *w)
{
	struct event_payload *payload = event_payload_create();

	event_payload_set_window(payload, "window", w);
	events_fire(name, payload);
}

void
events_fire_pane(const char *name, struct window_pane *wp)
{
	struct event_payload *payload = event_payload_create();
	struct cmd_find_state fs;

	event_payload_set_pane(payload, "pane", wp);
	event_payload_set_window(payload, "window", wp->window);
	if (cmd_find_from_pane(&fs, wp, 0) == 0)
		event_payload_set_target(payload, &fs);
	events_fire(name, payload);
}

void
events_fire_session(const char *name, struct session *s)
{
	struct event_payload *payload = event_payload_create();
	struct cmd_find_state fs;

	event_payload_set_session(payload, "session", s);
	cmd_find_from_session(&fs, s, 0);
	event_payload_set_target(payload, &fs);
	events_fire(name, payload);
}

void
events_fire_winlink(const char *name, struct winlink *wl)
{
	struct event_payload *payload = event_payload_create();
	struct cmd_find_state fs;

	event_payload_set_session(payload, "session", wl->session);
	event_payload_set_window(payload, "window", wl->window);
	event_payload_set_int(payload, "window_index", wl->idx);
	cmd_find_from_winlink(&fs, wl, 0);
	event_payload_set_target(payload, &fs);
	events_fire(name, payload);
}

void
events_fire_client(const char *name, struct client *c)
{
	struct event_payload *payload = event_payload_create();
	struct cmd_find_state fs;

	event_payload_set_client(payload, "client", c);
	if (c->session != NULL) {
		event_payload_set_session(payload, "session", c->session);
		cmd_find_from_session(&fs, c->session, 0);
		event_payload_set_target(payload, &fs);
	}
	events_fire(name, payload);
}

const char *
event_payload_get_string(struct event_payload *payload, const char *name)
{
	struct event_payload_item *item = event_payload_find(payload, name);

	if (item == NULL || item->type != EVENT_PAYLOAD_STRING)
		return NULL;
	return item->string.c_str();
}

long long
event_payload_get_number(struct event_payload *payload, const char *name)
{
	struct event_payload_item *item = event_payload_find(payload, name);

	if (item == NULL || item->type != EVENT_PAYLOAD_NUMBER)
		return 0;
	return item->number;
}

int
event_payload_get_int(struct event_payload *payload, const char *name, int *value)
{
	struct event_payload_item *item = event_payload_find(payload, name);

	if (item == NULL || item->type != EVENT_PAYLOAD_INT)
		return -1;
	*value = (int)item->number;
	return 0;
}

int
event_payload_get_uint(struct event_payload *payload, const char *name, u_int *value)
{
	struct event_payload_item *item = event_payload_find(payload, name);

	if (item == NULL || item->type != EVENT_PAYLOAD_UINT)
		return -1;
	*value = (u_int)item->number;
	return 0;
}

void *
event_payload_get_pointer(struct event_payload *payload, const char *name)
{
	struct event_payload_item *item = event_payload_find(payload, name);

	if (item == NULL || item->type != EVENT_PAYLOAD_POINTER)
		return NULL;
	return item->pointer;
}

char *
event_payload_get_text(struct event_payload *payload, const char *name)
{
	struct event_payload_item *item = event_payload_find(payload, name);

	if (item == NULL)
		return NULL;
	return event_payload_value_to_string(item);
}

struct event_payload_item *
event_payload_first(struct event_payload *payload)
{
	if (payload->items.empty())
		return NULL;
	return payload->items.begin()->second;
}

struct event_payload_item *
event_payload_next(struct event_payload_item *item)
{
	auto &items = item->payload->items;
	auto it = items.upper_bound(item->name);

	if (it == items.end())
		return NULL;
	return it->second;
}

const char *
event_payload_item_name(struct event_payload_item *item)
{
	return item->name.c_str();
}

enum event_payload_type
event_payload_item_type(struct event_payload_item *item)
{
	return item->type;
}

void
event_payload_print_value(struct event_payload_item *item, struct evbuffer *evb)
{
	char *s;

	switch (item->type) {
	case EVENT_PAYLOAD_STRING:
		evbuffer_add(evb, item->string.data(), item->string.size());
		break;
	case EVENT_PAYLOAD_NUMBER:
		evbuffer_add_printf(evb, "%lld", item->number);
		break;
	case EVENT_PAYLOAD_INT:
		evbuffer_add_printf(evb, "%d", (int)item->number);
		break;
	case EVENT_PAYLOAD_UINT:
		evbuffer_add_printf(evb, "%u", (u_int)item->number);
		break;
	case EVENT_PAYLOAD_WINDOW:
		evbuffer_add_printf(evb, "@%u", ((struct window *)item->pointer)->id);
		break;
	case EVENT_PAYLOAD_SESSION:
		evbuffer_add_printf(evb, "$%u", ((struct session *)item->pointer)->id);
		break;
	case EVENT_PAYLOAD_CLIENT: {
		const char *name = ((struct client *)item->pointer)->name;
		if (name != NULL)
			evbuffer_add(evb, name, strlen(name));
		break;
	}
	case EVENT_PAYLOAD_PANE:
		evbuffer_add_printf(evb, "%%%u", ((struct window_pane *)item->pointer)->id);
		break;
	case EVENT_PAYLOAD_POINTER:
		if (item->print_cb != NULL) {
			s = item->print_cb(item->pointer);
			if (s != NULL) {
				evbuffer_add(evb, s, strlen(s));
				free(s);
			}
		} else
			evbuffer_add_printf(evb, "%p", item->pointer);
		break;
	default:
		break;
	}
}

char *
event_payload_value_to_string(struct event_payload_item *item)
{
	struct evbuffer *evb;
	char *s;
	size_t len;

	evb = evbuffer_new();
	if (evb == NULL)
		fatalx("out of memory");
	event_payload_print_value(item, evb);
	len = evbuffer_get_length(evb);
	s = xmemdup_string(evbuffer_pullup(evb, -1), len);
	evbuffer_free(evb);
	return s;
}

void
event_payload_log(struct event_payload *payload, const char *fmt, ...)
{
	struct evbuffer *evb;
	va_list ap;
	char *prefix;
	int first = 1;

	if (log_get_level() == 0)
		return;
	va_start(ap, fmt);
	xvasprintf(&prefix, fmt, ap);
	va_end(ap);

	evb = evbuffer_new();
	if (evb == NULL)
		fatalx("out of memory");
	evbuffer_add(evb, prefix, strlen(prefix));
	for (auto &it : payload->items) {
		if (!first)
			evbuffer_add(evb, ", ", 2);
		first = 0;
		evbuffer_add_printf(evb, "%s=", it.first.c_str());
		event_payload_print_value(it.second, evb);
	}
	log_debug("%.*s", (int)evbuffer_get_length(evb), (char *)evbuffer_pullup(evb, -1));
	evbuffer_free(evb);
	free(prefix);
}

struct event_listener *
events_add_listener(const char *name, event_listener_cb cb, void *data)
{
	struct event_listener *el;

	el = new event_listener{ name, cb, data, 0, ++events_next_id };
	events_listeners.push_back(el);
	return el;
}

static void
events_free_listener(struct event_listener *el)
{
	events_listeners.remove(el);
	delete el;
}

void
events_remove_listener(struct event_listener *el)
{
	if (el == NULL || el->removed)
		return;
	if (events_depth > 0) {
		el->removed = 1;
		return;
	}
	events_free_listener(el);
}

void
events_fire(const char *name, struct event_payload *payload)
{
	u_int snapshot = events_next_id;

	event_payload_set_string(payload, "event", "%s", name);
	event_payload_log(payload, "%s: %s: ", __func__, name);

	events_depth++;
	for (auto it = events_listeners.begin(); it != events_listeners.end(); ++it) {
		struct event_listener *el = *it;
		if (el->removed || el->id > snapshot || el->name != name)
			continue;
		el->cb(name, payload, el->data);
	}
	if (--events_depth == 0) {
		for (auto it = events_listeners.begin(); it != events_listeners.end();) {
			if ((*it)->removed) {
				delete *it;
				it = events_listeners.erase(it);
			} else
				++it;
		}
	}
	event_payload_free(payload);
}
