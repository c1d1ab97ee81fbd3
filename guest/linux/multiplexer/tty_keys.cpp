// Client terminal input: bytes from the outer terminal cut into keys, and keys written to pane
// programs in the modes they asked for.
#include <stdio.h>
#include <string.h>

#include <string>
#include <unordered_map>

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


/*
 * Sequences of whole keys: the modified forms xterm sends ("_" is the modifier digit) and the
 * fixed ones of xterm, rxvt and the VT keypad. Looked up once a sequence is complete.
 */
static const std::unordered_map<std::string, key_code> &
tty_keys_table(void)
{
	static std::unordered_map<std::string, key_code> *table;
	static const struct {
		const char *sequence;
		key_code key;
	} modified[] = {
		{ "\033[1;_P", KEYC_SPECIAL(8) }, { "\033O1;_P", KEYC_SPECIAL(8) },
		{ "\033O_P", KEYC_SPECIAL(8) }, { "\033[1;_Q", KEYC_SPECIAL(9) },
		{ "\033O1;_Q", KEYC_SPECIAL(9) }, { "\033O_Q", KEYC_SPECIAL(9) },
		{ "\033[1;_R", KEYC_SPECIAL(10) }, { "\033O1;_R", KEYC_SPECIAL(10) },
		{ "\033O_R", KEYC_SPECIAL(10) }, { "\033[1;_S", KEYC_SPECIAL(11) },
		{ "\033O1;_S", KEYC_SPECIAL(11) }, { "\033O_S", KEYC_SPECIAL(11) },
		{ "\033[15;_~", KEYC_SPECIAL(12) }, { "\033[17;_~", KEYC_SPECIAL(13) },
		{ "\033[18;_~", KEYC_SPECIAL(14) }, { "\033[19;_~", KEYC_SPECIAL(15) },
		{ "\033[20;_~", KEYC_SPECIAL(16) }, { "\033[21;_~", KEYC_SPECIAL(17) },
		{ "\033[23;_~", KEYC_SPECIAL(18) }, { "\033[24;_~", KEYC_SPECIAL(19) },
		{ "\033[1;_A", KEYC_SPECIAL(27) }, { "\033[1;_B", KEYC_SPECIAL(28) },
		{ "\033[1;_C", KEYC_SPECIAL(30) }, { "\033[1;_D", KEYC_SPECIAL(29) },
		{ "\033[1;_H", KEYC_SPECIAL(22) }, { "\033[1;_F", KEYC_SPECIAL(23) },
		{ "\033[5;_~", KEYC_SPECIAL(25) }, { "\033[6;_~", KEYC_SPECIAL(24) },
		{ "\033[2;_~", KEYC_SPECIAL(20) }, { "\033[3;_~", KEYC_SPECIAL(21) },
	};
	static const key_code digits[] = { KEYC_SHIFT, KEYC_META | KEYC_IMPLIED_META,
		KEYC_SHIFT | KEYC_META | KEYC_IMPLIED_META, KEYC_CTRL, KEYC_SHIFT | KEYC_CTRL,
		KEYC_META | KEYC_CTRL | KEYC_IMPLIED_META,
		KEYC_SHIFT | KEYC_META | KEYC_CTRL | KEYC_IMPLIED_META,
		KEYC_META | KEYC_IMPLIED_META };
	static const struct {
		const char *sequence;
		key_code key;
	} raw[] = {
		{ "\033O[", '\033' },
		{ "\033Oo", KEYC_SPECIAL(31) | KEYC_KEYPAD }, { "\033Oj", KEYC_SPECIAL(32) | KEYC_KEYPAD },
		{ "\033Om", KEYC_SPECIAL(33) | KEYC_KEYPAD }, { "\033Ow", KEYC_SPECIAL(34) | KEYC_KEYPAD },
		{ "\033Ox", KEYC_SPECIAL(35) | KEYC_KEYPAD }, { "\033Oy", KEYC_SPECIAL(36) | KEYC_KEYPAD },
		{ "\033Ok", KEYC_SPECIAL(37) | KEYC_KEYPAD }, { "\033Ot", KEYC_SPECIAL(38) | KEYC_KEYPAD },
		{ "\033Ou", KEYC_SPECIAL(39) | KEYC_KEYPAD }, { "\033Ov", KEYC_SPECIAL(40) | KEYC_KEYPAD },
		{ "\033Oq", KEYC_SPECIAL(41) | KEYC_KEYPAD }, { "\033Or", KEYC_SPECIAL(42) | KEYC_KEYPAD },
		{ "\033Os", KEYC_SPECIAL(43) | KEYC_KEYPAD }, { "\033OM", KEYC_SPECIAL(44) | KEYC_KEYPAD },
		{ "\033Op", KEYC_SPECIAL(45) | KEYC_KEYPAD }, { "\033On", KEYC_SPECIAL(46) | KEYC_KEYPAD },
		{ "\033OH", KEYC_SPECIAL(22) }, { "\033OF", KEYC_SPECIAL(23) },
		{ "\033[H", KEYC_SPECIAL(22) }, { "\033[F", KEYC_SPECIAL(23) },
		{ "\033Oa", KEYC_SPECIAL(27) | KEYC_CTRL }, { "\033Ob", KEYC_SPECIAL(28) | KEYC_CTRL },
		{ "\033Oc", KEYC_SPECIAL(30) | KEYC_CTRL }, { "\033Od", KEYC_SPECIAL(29) | KEYC_CTRL },
		{ "\033[a", KEYC_SPECIAL(27) | KEYC_SHIFT }, { "\033[b", KEYC_SPECIAL(28) | KEYC_SHIFT },
		{ "\033[c", KEYC_SPECIAL(30) | KEYC_SHIFT }, { "\033[d", KEYC_SPECIAL(29) | KEYC_SHIFT },
		{ "\033[11~", KEYC_SPECIAL(8) }, { "\033[12~", KEYC_SPECIAL(9) },
		{ "\033[13~", KEYC_SPECIAL(10) }, { "\033[14~", KEYC_SPECIAL(11) },
		{ "\033[15~", KEYC_SPECIAL(12) }, { "\033[17~", KEYC_SPECIAL(13) },
		{ "\033[18~", KEYC_SPECIAL(14) }, { "\033[19~", KEYC_SPECIAL(15) },
		{ "\033[20~", KEYC_SPECIAL(16) }, { "\033[21~", KEYC_SPECIAL(17) },
		{ "\033[23~", KEYC_SPECIAL(8) | KEYC_SHIFT }, { "\033[24~", KEYC_SPECIAL(9) | KEYC_SHIFT },
		{ "\033[25~", KEYC_SPECIAL(10) | KEYC_SHIFT }, { "\033[26~", KEYC_SPECIAL(11) | KEYC_SHIFT },
		{ "\033[28~", KEYC_SPECIAL(12) | KEYC_SHIFT }, { "\033[29~", KEYC_SPECIAL(13) | KEYC_SHIFT },
		{ "\033[31~", KEYC_SPECIAL(14) | KEYC_SHIFT }, { "\033[32~", KEYC_SPECIAL(15) | KEYC_SHIFT },
		{ "\033[33~", KEYC_SPECIAL(16) | KEYC_SHIFT }, { "\033[34~", KEYC_SPECIAL(17) | KEYC_SHIFT },
		{ "\033[11^", KEYC_SPECIAL(8) | KEYC_CTRL }, { "\033[12^", KEYC_SPECIAL(9) | KEYC_CTRL },
		{ "\033[13^", KEYC_SPECIAL(10) | KEYC_CTRL }, { "\033[14^", KEYC_SPECIAL(11) | KEYC_CTRL },
		{ "\033[15^", KEYC_SPECIAL(12) | KEYC_CTRL }, { "\033[17^", KEYC_SPECIAL(13) | KEYC_CTRL },
		{ "\033[18^", KEYC_SPECIAL(14) | KEYC_CTRL }, { "\033[19^", KEYC_SPECIAL(15) | KEYC_CTRL },
		{ "\033[20^", KEYC_SPECIAL(16) | KEYC_CTRL }, { "\033[21^", KEYC_SPECIAL(17) | KEYC_CTRL },
		{ "\033[23^", KEYC_SPECIAL(18) | KEYC_CTRL }, { "\033[24^", KEYC_SPECIAL(19) | KEYC_CTRL },
		{ "\033[11@", KEYC_SPECIAL(8) | KEYC_CTRL | KEYC_SHIFT },
		{ "\033[12@", KEYC_SPECIAL(9) | KEYC_CTRL | KEYC_SHIFT },
		{ "\033[13@", KEYC_SPECIAL(10) | KEYC_CTRL | KEYC_SHIFT },
		{ "\033[14@", KEYC_SPECIAL(11) | KEYC_CTRL | KEYC_SHIFT },
		{ "\033[15@", KEYC_SPECIAL(12) | KEYC_CTRL | KEYC_SHIFT },
		{ "\033[17@", KEYC_SPECIAL(13) | KEYC_CTRL | KEYC_SHIFT },
		{ "\033[18@", KEYC_SPECIAL(14) | KEYC_CTRL | KEYC_SHIFT },
		{ "\033[19@", KEYC_SPECIAL(15) | KEYC_CTRL | KEYC_SHIFT },
		{ "\033[20@", KEYC_SPECIAL(16) | KEYC_CTRL | KEYC_SHIFT },
		{ "\033[21@", KEYC_SPECIAL(17) | KEYC_CTRL | KEYC_SHIFT },
		{ "\033[23@", KEYC_SPECIAL(18) | KEYC_CTRL | KEYC_SHIFT },
		{ "\033[24@", KEYC_SPECIAL(19) | KEYC_CTRL | KEYC_SHIFT },
		{ "\033[I", KEYC_FOCUS_IN }, { "\033[O", KEYC_FOCUS_OUT },
		{ "\033[1;5Z", KEYC_SPECIAL(26) | KEYC_CTRL | KEYC_SHIFT },
		{ "\033[?997;1n", KEYC_REPORT_DARK_THEME }, { "\033[?997;2n", KEYC_REPORT_LIGHT_THEME },
		/* What terminal descriptions give for the plain keys: function keys of xterm-like
		 * terminals and editing keys as VT-style terminals send them. */
		{ "\033OP", KEYC_SPECIAL(8) }, { "\033OQ", KEYC_SPECIAL(9) },
		{ "\033OR", KEYC_SPECIAL(10) }, { "\033OS", KEYC_SPECIAL(11) },
		{ "\033[2~", KEYC_SPECIAL(20) }, { "\033[3~", KEYC_SPECIAL(21) },
		{ "\033[1~", KEYC_SPECIAL(22) }, { "\033[4~", KEYC_SPECIAL(23) },
		{ "\033[5~", KEYC_SPECIAL(25) }, { "\033[6~", KEYC_SPECIAL(24) },
		{ "\033[Z", KEYC_SPECIAL(26) },
	};

	if (table != NULL)
		return *table;
	table = new std::unordered_map<std::string, key_code>;
	for (const auto &m : modified) {
		for (u_int d = 0; d < nitems(digits); d++) {
			std::string sequence = m.sequence;
			sequence[sequence.find('_')] = (char)('2' + d);
			(*table)[sequence] = m.key | digits[d];
		}
	}
	for (const auto &r : raw)
		(*table)[r.sequence] = r.key;
	return *table;
}


/*
 * The extended forms of keys with modifiers. The modifier parameter is one more than a mask of
 * Shift 1, Meta 2, Ctrl 4 and Meta 8; a key of 128 or more is a Unicode code point.
 */
static int
tty_keys_extended(const u_char *buf, size_t size, key_code *key)
{
	u_int number, modifiers = 0;
	key_code nkey;
	char final = (char)buf[size - 1];
	std::string params;

	if (size < 4 || buf[1] != '[' || (final != '~' && final != 'u') || size > 64)
		return 0;
	params.assign((const char *)buf + 2, size - 3);
	if (final == '~') {
		if (sscanf(params.c_str(), "27;%u;%u", &modifiers, &number) != 2)
			return 0;
	} else if (sscanf(params.c_str(), "%u;%u", &number, &modifiers) != 2)
		return 0;
	if (params.find_first_not_of("0123456789;") != std::string::npos)
		return 0;

	if (number >= 128) {
		struct utf8_record ud;
		utf8_packed packed;
		if (utf8_from_codepoint((wchar_t)number, &ud) != UTF8_DONE ||
		    utf8_from_data(&ud, &packed) != UTF8_DONE)
			return 0;
		nkey = packed;
	} else
		nkey = number;

	if (modifiers != 0) {
		modifiers--;
		if (modifiers & 1)
			nkey |= KEYC_SHIFT;
		if (modifiers & (2 | 8))
			nkey |= KEYC_META | KEYC_IMPLIED_META;
		if (modifiers & 4)
			nkey |= KEYC_CTRL;
	}
	/* Shift with Tab is back tab; Shift alone on a printable character is already in it. */
	if ((nkey & KEYC_MASK_KEY) == '\t' && (nkey & KEYC_MASK_MODIFIERS) == KEYC_SHIFT)
		nkey = KEYC_SPECIAL(26) | (nkey & ~(KEYC_MASK_KEY | KEYC_SHIFT));
	else if ((nkey & KEYC_MASK_MODIFIERS) == KEYC_SHIFT &&
	    (((nkey & KEYC_MASK_KEY) >= 33 && (nkey & KEYC_MASK_KEY) <= 126) ||
		(nkey & KEYC_MASK_KEY) > 127))
		nkey &= ~KEYC_SHIFT;
	log_debug("%s: extended key %.*s is %llx", __func__, (int)size, (const char *)buf, nkey);
	*key = nkey;
	return 1;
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
		/* Extended keys: ESC [ 27 ; modifiers ; key ~ and ESC [ key ; modifiers u. */
		if (tty_keys_extended(buf, size, key))
			return size;
		/* The sequences terminals send for function, editing and modified keys. */
		auto found = tty_keys_table().find(std::string((const char *)buf, size));
		if (found != tty_keys_table().end()) {
			*key = found->second;
			return size;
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
