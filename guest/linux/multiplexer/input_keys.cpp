// Keys sent to panes: a key code becomes the bytes a terminal would send for it, under the
// modes the pane's program set (application cursor and keypad, bracketed paste, extended keys,
// mouse reporting).
#include <string.h>

#include <map>
#include <string>

#include "guest/linux/multiplexer/input_keys.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/window.h"

namespace {

struct input_key_row {
	key_code key;
	const char *data;
};

#define SPECIAL(n) KEYC_SPECIAL(n)
const key_code KEY_F1 = SPECIAL(8), KEY_IC = SPECIAL(20), KEY_DC = SPECIAL(21),
	       KEY_HOME = SPECIAL(22), KEY_END = SPECIAL(23), KEY_NPAGE = SPECIAL(24),
	       KEY_PPAGE = SPECIAL(25), KEY_BTAB = SPECIAL(26), KEY_UP = SPECIAL(27),
	       KEY_DOWN = SPECIAL(28), KEY_LEFT = SPECIAL(29), KEY_RIGHT = SPECIAL(30),
	       KEY_KP_SLASH = SPECIAL(31);

const input_key_row input_key_rows[] = {
	{ KEYC_PASTE_START, "\033[200~" },
	{ KEYC_PASTE_START | KEYC_IMPLIED_META, "\033[200~" },
	{ KEYC_PASTE_END, "\033[201~" },
	{ KEYC_PASTE_END | KEYC_IMPLIED_META, "\033[201~" },

	{ KEY_F1 + 0, "\033OP" },
	{ KEY_F1 + 1, "\033OQ" },
	{ KEY_F1 + 2, "\033OR" },
	{ KEY_F1 + 3, "\033OS" },
	{ KEY_F1 + 4, "\033[15~" },
	{ KEY_F1 + 5, "\033[17~" },
	{ KEY_F1 + 6, "\033[18~" },
	{ KEY_F1 + 7, "\033[19~" },
	{ KEY_F1 + 8, "\033[20~" },
	{ KEY_F1 + 9, "\033[21~" },
	{ KEY_F1 + 10, "\033[23~" },
	{ KEY_F1 + 11, "\033[24~" },
	{ KEY_IC, "\033[2~" },
	{ KEY_DC, "\033[3~" },
	{ KEY_HOME, "\033[1~" },
	{ KEY_END, "\033[4~" },
	{ KEY_NPAGE, "\033[6~" },
	{ KEY_PPAGE, "\033[5~" },
	{ KEY_BTAB, "\033[Z" },

	{ KEY_UP | KEYC_CURSOR, "\033OA" },
	{ KEY_DOWN | KEYC_CURSOR, "\033OB" },
	{ KEY_RIGHT | KEYC_CURSOR, "\033OC" },
	{ KEY_LEFT | KEYC_CURSOR, "\033OD" },
	{ KEY_UP, "\033[A" },
	{ KEY_DOWN, "\033[B" },
	{ KEY_RIGHT, "\033[C" },
	{ KEY_LEFT, "\033[D" },

	/* Keypad keys, in the order KP/ KP* KP- KP7 KP8 KP9 KP+ KP4 KP5 KP6 KP1 KP2 KP3 KPEnter KP0 KP. */
	{ KEY_KP_SLASH + 0 | KEYC_KEYPAD, "\033Oo" },
	{ KEY_KP_SLASH + 1 | KEYC_KEYPAD, "\033Oj" },
	{ KEY_KP_SLASH + 2 | KEYC_KEYPAD, "\033Om" },
	{ KEY_KP_SLASH + 3 | KEYC_KEYPAD, "\033Ow" },
	{ KEY_KP_SLASH + 4 | KEYC_KEYPAD, "\033Ox" },
	{ KEY_KP_SLASH + 5 | KEYC_KEYPAD, "\033Oy" },
	{ KEY_KP_SLASH + 6 | KEYC_KEYPAD, "\033Ok" },
	{ KEY_KP_SLASH + 7 | KEYC_KEYPAD, "\033Ot" },
	{ KEY_KP_SLASH + 8 | KEYC_KEYPAD, "\033Ou" },
	{ KEY_KP_SLASH + 9 | KEYC_KEYPAD, "\033Ov" },
	{ KEY_KP_SLASH + 10 | KEYC_KEYPAD, "\033Oq" },
	{ KEY_KP_SLASH + 11 | KEYC_KEYPAD, "\033Or" },
	{ KEY_KP_SLASH + 12 | KEYC_KEYPAD, "\033Os" },
	{ KEY_KP_SLASH + 13 | KEYC_KEYPAD, "\033OM" },
	{ KEY_KP_SLASH + 14 | KEYC_KEYPAD, "\033Op" },
	{ KEY_KP_SLASH + 15 | KEYC_KEYPAD, "\033On" },
	{ KEY_KP_SLASH + 0, "/" },
	{ KEY_KP_SLASH + 1, "*" },
	{ KEY_KP_SLASH + 2, "-" },
	{ KEY_KP_SLASH + 3, "7" },
	{ KEY_KP_SLASH + 4, "8" },
	{ KEY_KP_SLASH + 5, "9" },
	{ KEY_KP_SLASH + 6, "+" },
	{ KEY_KP_SLASH + 7, "4" },
	{ KEY_KP_SLASH + 8, "5" },
	{ KEY_KP_SLASH + 9, "6" },
	{ KEY_KP_SLASH + 10, "1" },
	{ KEY_KP_SLASH + 11, "2" },
	{ KEY_KP_SLASH + 12, "3" },
	{ KEY_KP_SLASH + 13, "\n" },
	{ KEY_KP_SLASH + 14, "0" },
	{ KEY_KP_SLASH + 15, "." },

	/* Expanded for every modifier combination; "_" is where the modifier digit goes. */
	{ KEY_F1 + 0 | KEYC_BUILD_MODIFIERS, "\033[1;_P" },
	{ KEY_F1 + 1 | KEYC_BUILD_MODIFIERS, "\033[1;_Q" },
	{ KEY_F1 + 2 | KEYC_BUILD_MODIFIERS, "\033[1;_R" },
	{ KEY_F1 + 3 | KEYC_BUILD_MODIFIERS, "\033[1;_S" },
	{ KEY_F1 + 4 | KEYC_BUILD_MODIFIERS, "\033[15;_~" },
	{ KEY_F1 + 5 | KEYC_BUILD_MODIFIERS, "\033[17;_~" },
	{ KEY_F1 + 6 | KEYC_BUILD_MODIFIERS, "\033[18;_~" },
	{ KEY_F1 + 7 | KEYC_BUILD_MODIFIERS, "\033[19;_~" },
	{ KEY_F1 + 8 | KEYC_BUILD_MODIFIERS, "\033[20;_~" },
	{ KEY_F1 + 9 | KEYC_BUILD_MODIFIERS, "\033[21;_~" },
	{ KEY_F1 + 10 | KEYC_BUILD_MODIFIERS, "\033[23;_~" },
	{ KEY_F1 + 11 | KEYC_BUILD_MODIFIERS, "\033[24;_~" },
	{ KEY_UP | KEYC_BUILD_MODIFIERS, "\033[1;_A" },
	{ KEY_DOWN | KEYC_BUILD_MODIFIERS, "\033[1;_B" },
	{ KEY_RIGHT | KEYC_BUILD_MODIFIERS, "\033[1;_C" },
	{ KEY_LEFT | KEYC_BUILD_MODIFIERS, "\033[1;_D" },
	{ KEY_HOME | KEYC_BUILD_MODIFIERS, "\033[1;_H" },
	{ KEY_END | KEYC_BUILD_MODIFIERS, "\033[1;_F" },
	{ KEY_PPAGE | KEYC_BUILD_MODIFIERS, "\033[5;_~" },
	{ KEY_NPAGE | KEYC_BUILD_MODIFIERS, "\033[6;_~" },
	{ KEY_IC | KEYC_BUILD_MODIFIERS, "\033[2;_~" },
	{ KEY_DC | KEYC_BUILD_MODIFIERS, "\033[3;_~" },
};

const struct {
	char digit;
	key_code modifiers;
} input_key_modifiers[] = {
	{ '2', KEYC_SHIFT },
	{ '3', KEYC_META | KEYC_IMPLIED_META },
	{ '4', KEYC_SHIFT | KEYC_META | KEYC_IMPLIED_META },
	{ '5', KEYC_CTRL },
	{ '6', KEYC_SHIFT | KEYC_CTRL },
	{ '7', KEYC_META | KEYC_CTRL | KEYC_IMPLIED_META },
	{ '8', KEYC_SHIFT | KEYC_META | KEYC_CTRL | KEYC_IMPLIED_META },
};

std::map<key_code, std::string> input_key_tree;

bool
input_key_write(const char *from, std::string &out, const char *data, size_t len)
{
	log_debug("%s: %.*s", from, (int)len, data);
	out.append(data, len);
	return true;
}

int
input_key_vt10x(std::string &out, key_code key)
{
	static const char standard_map[2][32] = { "1!9(0)=+;:'\",<.>/-8? 2",
		"119900=+;;'',,..\037\037\177\177\0\0" };
	key_code onlykey;
	const char *p;
	char c;

	log_debug("%s: key in %llx", __func__, key);
	if (key & KEYC_META)
		input_key_write(__func__, out, "\033", 1);

	/* A character of the character store goes as its bytes. */
	if ((key & KEYC_MASK_KEY) > 0x7f) {
		struct utf8_record ud;
		utf8_to_data((utf8_packed)(key & KEYC_MASK_KEY), &ud);
		input_key_write(__func__, out, (const char *)ud.data, ud.size);
		return 0;
	}

	onlykey = key & KEYC_MASK_KEY;
	if (onlykey == '\r' || onlykey == '\n' || onlykey == '\t')
		key &= ~KEYC_CTRL;

	if (key & KEYC_CTRL) {
		p = strchr(standard_map[0], (int)onlykey);
		if (onlykey != 0 && p != NULL)
			onlykey = (key_code)(u_char)standard_map[1][p - standard_map[0]];
		else if (onlykey == 0)
			onlykey = 0;
		else if (onlykey >= '3' && onlykey <= '7')
			onlykey -= 24;
		else if (onlykey >= 0x40 && onlykey <= 0x7e)
			onlykey &= 0x1f;
		else
			return -1;
	}
	log_debug("%s: key out %llx", __func__, onlykey);
	c = (char)(onlykey & 0x7f);
	input_key_write(__func__, out, &c, 1);
	return 0;
}

int
input_key_extended(std::string &out, key_code key)
{
	char tmp[64], modifier;
	wchar_t wc;
	key_code number;

	switch (key & KEYC_MASK_MODIFIERS) {
	case KEYC_SHIFT:
		modifier = '2';
		break;
	case KEYC_META:
		modifier = '3';
		break;
	case KEYC_SHIFT | KEYC_META:
		modifier = '4';
		break;
	case KEYC_CTRL:
		modifier = '5';
		break;
	case KEYC_SHIFT | KEYC_CTRL:
		modifier = '6';
		break;
	case KEYC_META | KEYC_CTRL:
		modifier = '7';
		break;
	case KEYC_SHIFT | KEYC_META | KEYC_CTRL:
		modifier = '8';
		break;
	default:
		return -1;
	}

	number = key & KEYC_MASK_KEY;
	if (number > 0x7f) {
		struct utf8_record ud;
		utf8_to_data((utf8_packed)number, &ud);
		if (utf8_to_codepoint(&ud, &wc) != UTF8_DONE)
			return -1;
		number = (key_code)wc;
	}

	if (options_get_number(global_options, "extended-keys-format") == 1)
		xsnprintf(tmp, sizeof tmp, "\033[27;%c;%llu~", modifier, number);
	else
		xsnprintf(tmp, sizeof tmp, "\033[%llu;%cu", number, modifier);
	input_key_write(__func__, out, tmp, strlen(tmp));
	return 0;
}

/* Extended keys mode 1: the legacy form where it exists, else the extended one. */
int
input_key_mode1(std::string &out, key_code key)
{
	key_code onlykey = key & KEYC_MASK_KEY;

	log_debug("%s: key in %llx", __func__, key);
	if ((key & (KEYC_META | KEYC_CTRL)) == KEYC_META)
		return input_key_vt10x(out, key);
	if ((key & KEYC_CTRL) &&
	    (onlykey == ' ' || onlykey == '/' || onlykey == '@' || onlykey == '^' ||
		(onlykey >= '2' && onlykey <= '8') || (onlykey >= 0x40 && onlykey <= 0x7e)))
		return input_key_vt10x(out, key);
	return -1;
}

} // namespace

void
input_key_build(void)
{
	char *name;

	if (!input_key_tree.empty())
		return;
	for (const auto &row : input_key_rows) {
		if (~row.key & KEYC_BUILD_MODIFIERS) {
			input_key_tree[row.key] = row.data;
			continue;
		}
		for (const auto &m : input_key_modifiers) {
			std::string data = row.data;
			data[data.find('_')] = m.digit;
			input_key_tree[(row.key & ~KEYC_BUILD_MODIFIERS) | m.modifiers] = data;
		}
	}
	if (log_get_level() != 0) {
		for (const auto &it : input_key_tree) {
			name = xstrdup(key_string_lookup_key(it.first, 1));
			log_debug("%s: 0x%llx (%s) is %s", __func__, it.first, name, it.second.c_str());
			free(name);
		}
	}
}

size_t
input_key_count(void)
{
	return input_key_tree.size();
}

int
input_key_bytes(struct screen *s, key_code key, std::string &out)
{
	key_code justkey, newkey, outkey, modifiers;
	int mode = s->mode;
	char c;

	input_key_build();

	/* Mouse keys have their own reports. */
	if (KEYC_IS_MOUSE(key))
		return 0;

	/* Literal keys go as their one byte. */
	if (key & KEYC_LITERAL) {
		c = (char)(key & 0xff);
		input_key_write(__func__, out, &c, 1);
		return 0;
	}

	/* Backspace is the key the backspace option names. */
	if ((key & ~(KEYC_MASK_MODIFIERS | KEYC_MASK_FLAGS)) == KEYC_BSPACE) {
		newkey = (key_code)options_get_number(global_options, "backspace");
		log_debug("%s: key 0x%llx is backspace -> 0x%llx", __func__, key, newkey);
		if ((key & KEYC_MASK_MODIFIERS) == 0) {
			modifiers = newkey & KEYC_MASK_MODIFIERS;
			justkey = newkey & KEYC_MASK_KEY;
			if (modifiers == 0)
				c = (char)justkey;
			else if (modifiers == KEYC_CTRL) {
				if (justkey == '?')
					c = 0x7f;
				else if (justkey >= 0x40 && justkey <= 0x5f)
					c = (char)(justkey - 0x40);
				else if (justkey >= 'a' && justkey <= 'z')
					c = (char)(justkey - 0x60);
				else
					return 0;
			} else
				return 0;
			if ((u_char)c != 0xff)
				input_key_write(__func__, out, &c, 1);
			return 0;
		}
		key = newkey | (key & (KEYC_MASK_MODIFIERS | KEYC_MASK_FLAGS) & ~KEYC_LITERAL);
	}

	/* Back tab is shifted tab for a program that asked for the second extended mode. */
	if ((key & KEYC_MASK_KEY) == (KEY_BTAB & KEYC_MASK_KEY) &&
	    KEYC_KIND(key) == KEYC_KIND_SPECIAL) {
		if (mode & MODE_KEYS_EXTENDED_2)
			key = '\t' | KEYC_SHIFT | (key & KEYC_MASK_FLAGS);
		else
			key &= ~KEYC_MASK_MODIFIERS;
	}

	/* Plain characters and control keys without modifiers go as they are. */
	justkey = key & ~(KEYC_MASK_MODIFIERS | KEYC_MASK_FLAGS);
	if ((key & (KEYC_MASK_MODIFIERS | KEYC_MASK_FLAGS)) == 0) {
		if (justkey == '\033' || justkey == '\t' || justkey == '\r' ||
		    (justkey >= 0x20 && justkey <= 0x7f)) {
			c = (char)justkey;
			input_key_write(__func__, out, &c, 1);
			return 0;
		}
		if (justkey > 0x7f && justkey <= 0xffffffffULL) {
			struct utf8_record ud;
			utf8_to_data((utf8_packed)justkey, &ud);
			input_key_write(__func__, out, (const char *)ud.data, ud.size);
			return 0;
		}
	}

	/* Look the key up as the program's modes would have it. */
	if (~mode & MODE_KKEYPAD)
		key &= ~KEYC_KEYPAD;
	if (~mode & MODE_KCURSOR)
		key &= ~KEYC_CURSOR;
	auto found = input_key_tree.find(key);
	if (found == input_key_tree.end() && (key & KEYC_META) && (~key & KEYC_IMPLIED_META))
		found = input_key_tree.find(key & ~(KEYC_META | KEYC_IMPLIED_META));
	if (found == input_key_tree.end() && (key & KEYC_CURSOR))
		found = input_key_tree.find(key & ~KEYC_CURSOR);
	if (found == input_key_tree.end() && (key & KEYC_KEYPAD))
		found = input_key_tree.find(key & ~KEYC_KEYPAD);
	if (found != input_key_tree.end()) {
		log_debug("%s: found key 0x%llx: \"%s\"", __func__, key, found->second.c_str());
		outkey = key & KEYC_MASK_KEY;
		if ((outkey == (KEYC_PASTE_START & KEYC_MASK_KEY) ||
			outkey == (KEYC_PASTE_END & KEYC_MASK_KEY)) &&
		    KEYC_KIND(key) == KEYC_KIND_SPECIAL && (~mode & MODE_BRACKETPASTE))
			return 0;
		if ((key & KEYC_META) && (~key & KEYC_IMPLIED_META))
			input_key_write(__func__, out, "\033", 1);
		input_key_write(__func__, out, found->second.data(), found->second.size());
		return 0;
	}

	/* Nothing in the table: user, special and mouse keys have no form. */
	if (KEYC_KIND(key) != KEYC_KIND_CHARACTER) {
		log_debug("%s: ignoring key 0x%llx", __func__, key);
		return 0;
	}
	switch (mode & (MODE_KEYS_EXTENDED | MODE_KEYS_EXTENDED_2)) {
	case MODE_KEYS_EXTENDED:
		if (input_key_mode1(out, key) == -1)
			return input_key_extended(out, key);
		return 0;
	case MODE_KEYS_EXTENDED_2:
		return input_key_extended(out, key);
	default:
		return input_key_vt10x(out, key);
	}
}

int
input_key(struct screen *s, struct bufferevent *bev, key_code key)
{
	std::string out;
	int r = input_key_bytes(s, key, out);

	if (bev != NULL && !out.empty())
		bufferevent_write(bev, out.data(), out.size());
	return r;
}

int
input_key_mouse_sequence(struct screen *s, const struct input_mouse_event *m, u_int x, u_int y,
    const char **rbuf, size_t *rlen)
{
	static char buf[40];
	size_t len;
	u_int b = m->b;

	*rbuf = NULL;
	*rlen = 0;
	if ((s->mode & ALL_MOUSE_MODES) == 0)
		return 0;
	if ((b & 0x20) && (s->mode & (MODE_MOUSE_BUTTON | MODE_MOUSE_ALL)) == 0)
		return 0;

	if (m->sgr_type != ' ') {
		if ((m->sgr_b & 0xe3) == 0x23 && (~s->mode & MODE_MOUSE_ALL))
			return 0;
		if (s->mode & MODE_MOUSE_SGR) {
			len = (size_t)xsnprintf(buf, sizeof buf, "\033[<%u;%u;%u%c", m->sgr_b, x + 1,
			    y + 1, m->sgr_type);
			*rbuf = buf;
			*rlen = len;
			return 1;
		}
	} else if ((b & 0xe3) == 0x23 && (m->lb & 0xc3) == 3 && (~s->mode & MODE_MOUSE_ALL))
		return 0;

	if (s->mode & MODE_MOUSE_UTF8) {
		if (b > 2015 || x > 2014 || y > 2014)
			return 0;
		len = (size_t)xsnprintf(buf, sizeof buf, "\033[M");
		for (u_int v : { b + 32, x + 33, y + 33 }) {
			if (v < 128)
				buf[len++] = (char)v;
			else {
				buf[len++] = (char)(0xc0 | (v >> 6));
				buf[len++] = (char)(0x80 | (v & 0x3f));
			}
		}
	} else {
		if (b > 223)
			return 0;
		len = (size_t)xsnprintf(buf, sizeof buf, "\033[M");
		buf[len++] = (char)(b + 32);
		buf[len++] = (char)(x + 33 > 255 ? 255 : x + 33);
		buf[len++] = (char)(y + 33 > 255 ? 255 : y + 33);
	}
	*rbuf = buf;
	*rlen = len;
	return 1;
}
