// Client terminal input: bytes from the outer terminal cut into keys, and keys written to pane
// programs in the modes they asked for.
#include <string.h>

#include <string>

#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/tty_term.h"

#define KEYC_DOWN KEYC_SPECIAL(28)
#define KEYC_LEFT KEYC_SPECIAL(29)
#define KEYC_RIGHT KEYC_SPECIAL(30)

/* Length of a complete escape sequence at the start (CSI, SS3, OSC-less); 0 if incomplete. */
static size_t
tty_keys_sequence_length(const u_char *buf, size_t len, int *complete)
{
	size_t i;

	*complete = 0;
	if (len < 2)
		return 0;
	if (buf[1] == '[') {
		for (i = 2; i < len; i++) {
			if (buf[i] >= 0x40 && buf[i] <= 0x7e) {
				*complete = 1;
				return i + 1;
			}
			if (buf[i] < 0x20 || buf[i] > 0x3f)
				break;
		}
		if (i == len)
			return 0;
		/* Not a valid sequence: the escape alone. */
		*complete = 1;
		return 1;
	}
	if (buf[1] == 'O') {
		if (len < 3)
			return 0;
		*complete = 1;
		return 3;
	}
	*complete = 1;
	return 2;
}

size_t
tty_keys_next(const u_char *buf, size_t len, int expired, key_code *key)
{
	size_t size;
	int complete;
	u_char ch;

	if (len == 0)
		return 0;
	ch = buf[0];

	if (ch == '\033') {
		if (len == 1) {
			if (!expired)
				return 0;
			*key = '\033';
			return 1;
		}
		size = tty_keys_sequence_length(buf, len, &complete);
		if (!complete) {
			if (!expired)
				return 0;
			*key = '\033';
			return 1;
		}
		if (size == 6 && memcmp(buf, "\033[200~", 6) == 0) {
			*key = KEYC_PASTE_START;
			return size;
		}
		if (size == 6 && memcmp(buf, "\033[201~", 6) == 0) {
			*key = KEYC_PASTE_END;
			return size;
		}
		if (size > 3 && buf[1] == '[' && buf[2] == '<' &&
		    (buf[size - 1] == 'M' || buf[size - 1] == 'm')) {
			*key = KEYC_MOUSE;
			return size;
		}
		if (size == 3 && (buf[1] == '[' || buf[1] == 'O')) {
			switch (buf[2]) {
			case 'A':
				*key = KEYC_UP | KEYC_CURSOR;
				return 3;
			case 'B':
				*key = KEYC_DOWN | KEYC_CURSOR;
				return 3;
			case 'C':
				*key = KEYC_RIGHT | KEYC_CURSOR;
				return 3;
			case 'D':
				*key = KEYC_LEFT | KEYC_CURSOR;
				return 3;
			}
		}
		if (size == 2 && buf[1] >= 0x20 && buf[1] < 0x7f) {
			*key = KEYC_META | buf[1];
			return 2;
		}
		/* Any other sequence reaches the pane as it came. */
		*key = KEYC_UNKNOWN;
		return size;
	}

	if (ch >= 0x01 && ch <= 0x1a && ch != '\t' && ch != '\r') {
		*key = KEYC_CTRL | (key_code)('a' + ch - 1);
		return 1;
	}
	if (ch >= 0x80) {
		struct utf8_record ud;
		size_t i;

		if (utf8_open(&ud, ch) != UTF8_MORE) {
			*key = KEYC_UNKNOWN;
			return 1;
		}
		for (i = 1; i < ud.size; i++) {
			if (i >= len)
				return expired ? i : 0;
			if (utf8_append(&ud, buf[i]) == UTF8_ERROR)
				break;
		}
		*key = KEYC_UNKNOWN | KEYC_LITERAL;
		return i;
	}
	*key = ch;
	return 1;
}

/*
 * Compares the buffer with a fixed start: 1 when the buffer holds all of it, 0 when the buffer
 * is shorter but agrees so far, -1 when it differs.
 */
static int
tty_keys_starts(const u_char *buf, size_t len, const char *start)
{
	size_t n = strlen(start);

	if (memcmp(buf, start, len < n ? len : n) != 0)
		return -1;
	return len >= n ? 1 : 0;
}

int
tty_keys_reply(struct tty *tty, const u_char *buf, size_t len, size_t *size)
{
	struct client *c = tty->client;
	const char *name = c->name != NULL ? c->name : "";
	size_t i;
	int r;

	if (len == 0 || buf[0] != '\033')
		return -1;

	/* Synchronized-output report: ESC [ ? 2026 ; digit $ y. */
	if ((~tty->flags & TTY_HAVESYNC) && (r = tty_keys_starts(buf, len, "\033[?2026;")) != -1) {
		if (r == 0)
			return 1;
		if (len < 11) {
			if (len > 8 && (buf[8] < '0' || buf[8] > '4'))
				return -1;
			if (len > 9 && buf[9] != '$')
				return -1;
			return 1;
		}
		if (buf[8] >= '0' && buf[8] <= '4' && buf[9] == '$' && buf[10] == 'y') {
			log_debug("%s: received DECRPM %.*s", name, 11, (const char *)buf);
			if (buf[8] >= '1' && buf[8] <= '3')
				tty_add_client_features(c, "sync", ",");
			tty->flags |= TTY_HAVESYNC;
			tty_refresh_features(tty);
			*size = 11;
			return 0;
		}
	}

	/* Primary (ESC [ ? ... c) and secondary (ESC [ > ... c) device attributes. */
	for (int secondary = 0; secondary < 2; secondary++) {
		int flag = secondary ? TTY_HAVEDA2 : TTY_HAVEDA;
		if (tty->flags & flag)
			continue;
		if ((r = tty_keys_starts(buf, len, secondary ? "\033[>" : "\033[?")) == -1)
			continue;
		if (r == 0)
			return 1;
		for (i = 3; i < len && i < 3 + 128; i++) {
			if (buf[i] >= 'a' && buf[i] <= 'z')
				break;
		}
		if (i == len)
			return i < 3 + 128 ? 1 : -1;
		if (i == 3 + 128 || buf[i] != 'c')
			return -1;
		std::string parameters((const char *)buf + 3, i - 3);
		log_debug("%s: received %s DA %.*s", name, secondary ? "secondary" : "primary",
		    (int)(i + 1), (const char *)buf);
		if (secondary)
			tty_features_from_secondary_da(c, parameters.c_str());
		else
			tty_features_from_primary_da(c, parameters.c_str());
		tty->flags |= flag;
		tty_refresh_features(tty);
		*size = i + 1;
		return 0;
	}

	/* Extended device attributes: ESC P > | text ESC \. */
	if ((~tty->flags & TTY_HAVEXDA) && (r = tty_keys_starts(buf, len, "\033P>|")) != -1) {
		if (r == 0)
			return 1;
		for (i = 4; i + 1 < len && i < 4 + 127; i++) {
			if (buf[i] == '\033' && buf[i + 1] == '\\')
				break;
		}
		if (i + 1 >= len)
			return i < 4 + 127 ? 1 : -1;
		if (i == 4 + 127)
			return -1;
		std::string text((const char *)buf + 4, i - 4);
		log_debug("%s: received extended DA %.*s", name, (int)(i + 2), (const char *)buf);
		tty_features_from_extended_da(c, text.c_str());
		tty->flags |= TTY_HAVEXDA;
		tty_refresh_features(tty);
		*size = i + 2;
		return 0;
	}
	return -1;
}
