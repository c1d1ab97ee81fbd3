// Keys sent to panes: the bytes a terminal would send for a key, under the pane's modes.
#ifndef VUZI_INPUT_KEYS_H
#define VUZI_INPUT_KEYS_H

#include <string>

#include "guest/linux/multiplexer/vuzi.h"

/* What a mouse report is made from (the parts of a mouse event this code reads). */
struct input_mouse_event {
	u_int b;	/* button byte with modifier and motion bits */
	u_int lb;	/* the last button byte */
	char sgr_type;	/* 'M' press, 'm' release, ' ' when the terminal did not report SGR */
	u_int sgr_b;	/* the SGR button value */
};

void input_key_build(void);
size_t input_key_count(void);
/* The bytes for one key; 0 when done or nothing was to be done, -1 when it has no form. */
int input_key_bytes(struct screen *, key_code, std::string &);
int input_key(struct screen *, struct bufferevent *, key_code);
int input_key_mouse_sequence(struct screen *, const struct input_mouse_event *, u_int, u_int,
    const char **, size_t *);

#endif
