// Client terminal input: bytes from the outer terminal cut into keys, and keys written to pane
// programs in the modes they asked for.
#include "guest/linux/multiplexer/server.h"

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
