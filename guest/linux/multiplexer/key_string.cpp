// Key codes to names and back.
#include <ctype.h>
#include <strings.h>
#include <wchar.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "guest/linux/multiplexer/vuzi.h"

static const struct key_name_entry key_name_keyboard[] = {
	{ "F1", KEYC_SPECIAL(8) | KEYC_IMPLIED_META },
	{ "F2", KEYC_SPECIAL(9) | KEYC_IMPLIED_META },
	{ "F3", KEYC_SPECIAL(10) | KEYC_IMPLIED_META },
	{ "F4", KEYC_SPECIAL(11) | KEYC_IMPLIED_META },
	{ "F5", KEYC_SPECIAL(12) | KEYC_IMPLIED_META },
	{ "F6", KEYC_SPECIAL(13) | KEYC_IMPLIED_META },
	{ "F7", KEYC_SPECIAL(14) | KEYC_IMPLIED_META },
	{ "F8", KEYC_SPECIAL(15) | KEYC_IMPLIED_META },
	{ "F9", KEYC_SPECIAL(16) | KEYC_IMPLIED_META },
	{ "F10", KEYC_SPECIAL(17) | KEYC_IMPLIED_META },
	{ "F11", KEYC_SPECIAL(18) | KEYC_IMPLIED_META },
	{ "F12", KEYC_SPECIAL(19) | KEYC_IMPLIED_META },
	{ "IC", KEYC_SPECIAL(20) | KEYC_IMPLIED_META },
	{ "Insert", KEYC_SPECIAL(20) | KEYC_IMPLIED_META },
	{ "DC", KEYC_SPECIAL(21) | KEYC_IMPLIED_META },
	{ "Delete", KEYC_SPECIAL(21) | KEYC_IMPLIED_META },
	{ "Home", KEYC_SPECIAL(22) | KEYC_IMPLIED_META },
	{ "End", KEYC_SPECIAL(23) | KEYC_IMPLIED_META },
	{ "NPage", KEYC_SPECIAL(24) | KEYC_IMPLIED_META },
	{ "PageDown", KEYC_SPECIAL(24) | KEYC_IMPLIED_META },
	{ "PgDn", KEYC_SPECIAL(24) | KEYC_IMPLIED_META },
	{ "PPage", KEYC_SPECIAL(25) | KEYC_IMPLIED_META },
	{ "PageUp", KEYC_SPECIAL(25) | KEYC_IMPLIED_META },
	{ "PgUp", KEYC_SPECIAL(25) | KEYC_IMPLIED_META },
	{ "BTab", KEYC_SPECIAL(26) },
	{ "Space", ' ' },
	{ "BSpace", KEYC_SPECIAL(7) },
	{ "[NUL]", 0x00 },
	{ "[SOH]", 0x01 },
	{ "[STX]", 0x02 },
	{ "[ETX]", 0x03 },
	{ "[EOT]", 0x04 },
	{ "[ENQ]", 0x05 },
	{ "[ASC]", 0x06 },
	{ "[BEL]", 0x07 },
	{ "[BS]", 0x08 },
	{ "Tab", 0x09 },
	{ "[LF]", 0x0a },
	{ "[VT]", 0x0b },
	{ "[FF]", 0x0c },
	{ "Enter", 0x0d },
	{ "[SO]", 0x0e },
	{ "[SI]", 0x0f },
	{ "[DLE]", 0x10 },
	{ "[DC1]", 0x11 },
	{ "[DC2]", 0x12 },
	{ "[DC3]", 0x13 },
	{ "[DC4]", 0x14 },
	{ "[NAK]", 0x15 },
	{ "[SYN]", 0x16 },
	{ "[ETB]", 0x17 },
	{ "[CAN]", 0x18 },
	{ "[EM]", 0x19 },
	{ "[SUB]", 0x1a },
	{ "Escape", 0x1b },
	{ "[FS]", 0x1c },
	{ "[GS]", 0x1d },
	{ "[RS]", 0x1e },
	{ "[US]", 0x1f },
	{ "Up", KEYC_SPECIAL(27) | KEYC_CURSOR | KEYC_IMPLIED_META },
	{ "Down", KEYC_SPECIAL(28) | KEYC_CURSOR | KEYC_IMPLIED_META },
	{ "Left", KEYC_SPECIAL(29) | KEYC_CURSOR | KEYC_IMPLIED_META },
	{ "Right", KEYC_SPECIAL(30) | KEYC_CURSOR | KEYC_IMPLIED_META },
	{ "KP/", KEYC_SPECIAL(31) | KEYC_KEYPAD },
	{ "KP*", KEYC_SPECIAL(32) | KEYC_KEYPAD },
	{ "KP-", KEYC_SPECIAL(33) | KEYC_KEYPAD },
	{ "KP7", KEYC_SPECIAL(34) | KEYC_KEYPAD },
	{ "KP8", KEYC_SPECIAL(35) | KEYC_KEYPAD },
	{ "KP9", KEYC_SPECIAL(36) | KEYC_KEYPAD },
	{ "KP+", KEYC_SPECIAL(37) | KEYC_KEYPAD },
	{ "KP4", KEYC_SPECIAL(38) | KEYC_KEYPAD },
	{ "KP5", KEYC_SPECIAL(39) | KEYC_KEYPAD },
	{ "KP6", KEYC_SPECIAL(40) | KEYC_KEYPAD },
	{ "KP1", KEYC_SPECIAL(41) | KEYC_KEYPAD },
	{ "KP2", KEYC_SPECIAL(42) | KEYC_KEYPAD },
	{ "KP3", KEYC_SPECIAL(43) | KEYC_KEYPAD },
	{ "KPEnter", KEYC_SPECIAL(44) | KEYC_KEYPAD },
	{ "KP0", KEYC_SPECIAL(45) | KEYC_KEYPAD },
	{ "KP.", KEYC_SPECIAL(46) | KEYC_KEYPAD },
};

static const char *key_mouse_locations[] = { "Pane", "Status", "StatusLeft", "StatusRight",
	"StatusDefault", "Border", "ScrollbarUp", "ScrollbarSlider", "ScrollbarDown", "Empty",
	"Control0", "Control1", "Control2", "Control3", "Control4", "Control5", "Control6",
	"Control7", "Control8", "Control9" };
/* The table lists the locations in this order (location numbers in brackets). */
static const u_int key_mouse_table_order[] = { 0, 1, 2, 3, 4, 6, 7, 8, 9, 5, 10, 11, 12, 13,
	14, 15, 16, 17, 18, 19 };
static const u_int key_mouse_buttons[] = { 1, 2, 3, 6, 7, 8, 9, 10, 11 };

struct key_name_store {
	std::vector<std::string> names;
	std::vector<key_name_entry> entries;
	/* The first name of each key without its flags, for printing keys. */
	std::unordered_map<key_code, const char *> by_key;
};

static key_name_store *
key_name_table(void)
{
	static key_name_store *store;
	u_int i, b, l;
	char name[64];

	if (store != NULL)
		return store;
	store = new key_name_store;
	store->names.reserve(1379);
	for (i = 0; i < nitems(key_name_keyboard); i++)
		store->names.push_back(key_name_keyboard[i].name);

	std::vector<key_code> codes;
	for (i = 0; i < nitems(key_name_keyboard); i++)
		codes.push_back(key_name_keyboard[i].key);

	auto add_family = [&](const char *family, u_int kind, int button) {
		for (l = 0; l < nitems(key_mouse_table_order); l++) {
			u_int loc = key_mouse_table_order[l];
			if (button >= 0)
				snprintf(name, sizeof name, "%s%d%s", family, button,
				    key_mouse_locations[loc]);
			else
				snprintf(name, sizeof name, "%s%s", family, key_mouse_locations[loc]);
			store->names.push_back(name);
			codes.push_back(KEYC_MAKE(kind, (button >= 0 ? (u_int)button << 8 : 0) | loc));
		}
	};
	for (b = 0; b < nitems(key_mouse_buttons); b++) {
		add_family("MouseDown", KEYC_KIND_MOUSEDOWN, (int)key_mouse_buttons[b]);
		add_family("MouseUp", KEYC_KIND_MOUSEUP, (int)key_mouse_buttons[b]);
		add_family("MouseDrag", KEYC_KIND_MOUSEDRAG, (int)key_mouse_buttons[b]);
		add_family("MouseDragEnd", KEYC_KIND_MOUSEDRAGEND, (int)key_mouse_buttons[b]);
	}
	add_family("WheelUp", KEYC_KIND_WHEELUP, -1);
	add_family("WheelDown", KEYC_KIND_WHEELDOWN, -1);
	for (b = 0; b < nitems(key_mouse_buttons); b++) {
		add_family("SecondClick", KEYC_KIND_SECONDCLICK, (int)key_mouse_buttons[b]);
		add_family("DoubleClick", KEYC_KIND_DOUBLECLICK, (int)key_mouse_buttons[b]);
		add_family("TripleClick", KEYC_KIND_TRIPLECLICK, (int)key_mouse_buttons[b]);
	}
	for (i = 0; i < store->names.size(); i++)
		store->entries.push_back({ store->names[i].c_str(), codes[i] });
	for (auto &e : store->entries)
		store->by_key.emplace(e.key & ~KEYC_MASK_FLAGS, e.name);
	return store;
}

const struct key_name_entry *
key_name_table_entries(size_t *count)
{
	key_name_store *store = key_name_table();

	*count = store->entries.size();
	return store->entries.data();
}

static key_code
key_string_search_table(const char *string)
{
	key_name_store *store = key_name_table();
	key_code key;
	u_int user;
	const char *errstr;

	for (auto &e : store->entries) {
		if (strcasecmp(string, e.name) == 0)
			return e.key;
	}

	if (strncmp(string, "User", 4) == 0 && string[4] != '\0' &&
	    strspn(string + 4, "0123456789") == strlen(string + 4)) {
		user = (u_int)strtonum(string + 4, 0, 1000, &errstr);
		if (errstr != NULL)
			return KEYC_UNKNOWN;
		key = KEYC_USER(user);
		return key;
	}

	return KEYC_UNKNOWN;
}

static int
key_string_get_modifiers(const char **string, key_code *modifiers)
{
	*modifiers = 0;
	while (((*string)[0] != '\0') && (*string)[1] == '-') {
		switch ((*string)[0]) {
		case 'C':
		case 'c':
			*modifiers |= KEYC_CTRL;
			break;
		case 'M':
		case 'm':
			*modifiers |= KEYC_META;
			break;
		case 'S':
		case 's':
			*modifiers |= KEYC_SHIFT;
			break;
		default:
			*string = NULL;
			return 0;
		}
		*string += 2;
	}
	return 1;
}

key_code
key_string_lookup_string(const char *string)
{
	key_code key, modifiers = 0;
	u_int u, i;
	struct utf8_record ud, *udp;
	enum utf8_state more;
	utf8_packed uc;
	char m[MB_LEN_MAX + 1];
	int mlen;
	mbstate_t st;

	/* Is this no key or any key? */
	if (strcasecmp(string, "None") == 0)
		return KEYC_NONE;
	if (strcasecmp(string, "Any") == 0)
		return KEYC_ANY;
	if (*string == '\0')
		return KEYC_UNKNOWN;

	/* Is this a hexadecimal value? */
	if (string[0] == '0' && string[1] == 'x') {
		char *end;
		unsigned long long value;
		errno = 0;
		value = strtoull(string + 2, &end, 16);
		if (end == string + 2 || *end != '\0' || errno != 0 || value > UINT_MAX)
			return KEYC_UNKNOWN;
		u = (u_int)value;
		if (u < 32)
			return u;
		if (u > 0x10ffff)
			return KEYC_UNKNOWN;
		memset(&st, 0, sizeof st);
		mlen = (int)wcrtomb(m, (wchar_t)u, &st);
		if (mlen <= 0 || mlen > 4)
			return KEYC_UNKNOWN;
		m[mlen] = '\0';

		udp = utf8_fromcstr(m);
		if (udp == NULL || udp[0].size == 0 || udp[1].size != 0 ||
		    udp[0].size != (u_int)mlen || utf8_from_data(&udp[0], &uc) != UTF8_DONE) {
			free(udp);
			return KEYC_UNKNOWN;
		}
		free(udp);
		if (mlen == 1)
			return (key_code)m[0];
		return uc;
	}

	/* Check for short Ctrl key. */
	if (string[0] == '^' && string[1] != '\0') {
		if (string[2] == '\0')
			return tolower((u_char)string[1]) | KEYC_CTRL;
		modifiers |= KEYC_CTRL;
		string++;
	}

	/* Check for modifiers. */
	key_code more_modifiers;
	if (!key_string_get_modifiers(&string, &more_modifiers) || string == NULL)
		return KEYC_UNKNOWN;
	modifiers |= more_modifiers;
	if (*string == '\0')
		return KEYC_UNKNOWN;

	/* Is this a standard ASCII key? */
	if (string[1] == '\0' && (u_char)string[0] <= 127) {
		key = (u_char)string[0];
		if (key < 32)
			return KEYC_UNKNOWN;
	} else {
		/* Try as a UTF-8 key. */
		if ((more = utf8_open(&ud, (u_char)*string)) == UTF8_MORE) {
			if (strlen(string) != ud.size)
				return KEYC_UNKNOWN;
			for (i = 1; i < ud.size; i++)
				more = utf8_append(&ud, (u_char)string[i]);
			if (more != UTF8_DONE)
				return KEYC_UNKNOWN;
			if (utf8_from_data(&ud, &uc) != UTF8_DONE)
				return KEYC_UNKNOWN;
			return uc | modifiers;
		}

		/* Otherwise look the key up in the table. */
		key = key_string_search_table(string);
		if (key == KEYC_UNKNOWN)
			return KEYC_UNKNOWN;
		if (~modifiers & KEYC_META)
			key &= ~KEYC_IMPLIED_META;
	}

	return key | modifiers;
}

const char *
key_string_lookup_key(key_code key, int with_flags)
{
	key_code saved = key;
	static char out[64];
	char tmp[8];
	const char *s;
	struct utf8_record ud;
	size_t off;
	key_name_store *store;

	*out = '\0';

	/* Literal keys are themselves. */
	if (key & KEYC_LITERAL) {
		snprintf(out, sizeof out, "%c", (int)(key & 0xff));
		goto out;
	}

	/* Fill in the modifiers. */
	if (key & KEYC_CTRL)
		strlcat(out, "C-", sizeof out);
	if (key & KEYC_META)
		strlcat(out, "M-", sizeof out);
	if (key & KEYC_SHIFT)
		strlcat(out, "S-", sizeof out);
	key &= KEYC_MASK_KEY;

	/* Handle no key. */
	if (key == KEYC_NONE) {
		s = "None";
		goto append;
	}

	/* Handle special keys. */
	if (key == KEYC_UNKNOWN) {
		s = "Unknown";
		goto append;
	}
	if (key == KEYC_ANY) {
		s = "Any";
		goto append;
	}
	if (key == KEYC_FOCUS_IN) {
		s = "FocusIn";
		goto append;
	}
	if (key == KEYC_FOCUS_OUT) {
		s = "FocusOut";
		goto append;
	}
	if (key == KEYC_PASTE_START) {
		s = "PasteStart";
		goto append;
	}
	if (key == KEYC_PASTE_END) {
		s = "PasteEnd";
		goto append;
	}
	if (key == KEYC_REPORT_DARK_THEME) {
		s = "ReportDarkTheme";
		goto append;
	}
	if (key == KEYC_REPORT_LIGHT_THEME) {
		s = "ReportLightTheme";
		goto append;
	}
	if (key == KEYC_MOUSE) {
		s = "Mouse";
		goto append;
	}
	if (key == KEYC_DRAGGING) {
		s = "Dragging";
		goto append;
	}
	if (KEYC_KIND(key) == KEYC_KIND_MOUSEMOVE) {
		switch (key & 0xffffffff) {
		case 0:
			s = "MouseMovePane";
			goto append;
		case 1:
			s = "MouseMoveStatus";
			goto append;
		case 2:
			s = "MouseMoveStatusLeft";
			goto append;
		case 3:
			s = "MouseMoveStatusRight";
			goto append;
		case 5:
			s = "MouseMoveBorder";
			goto append;
		}
	}
	if (KEYC_KIND(key) == KEYC_KIND_USER) {
		snprintf(tmp, sizeof tmp, "%u", (u_int)(key & 0xffffffff));
		strlcat(out, "User", sizeof out);
		strlcat(out, tmp, sizeof out);
		goto out;
	}

	/* Try the key against the string table. */
	store = key_name_table();
	{
		auto found = store->by_key.find(key);
		if (found != store->by_key.end()) {
			s = found->second;
			goto append;
		}
	}

	/* Is this a Unicode key? */
	if (KEYC_KIND(key) == KEYC_KIND_CHARACTER && key >= 0x80) {
		utf8_to_data((utf8_packed)key, &ud);
		off = strlen(out);
		if (off + ud.size < sizeof out) {
			memcpy(out + off, ud.data, ud.size);
			out[off + ud.size] = '\0';
		}
		goto out;
	}

	/* Invalid keys are errors. */
	if (KEYC_KIND(key) != KEYC_KIND_CHARACTER || key > 127) {
		snprintf(out, sizeof out, "Invalid#%llx", saved);
		return out;
	}

	/* Printable ASCII keys. */
	if (key > 32 && key <= 126) {
		tmp[0] = (char)key;
		tmp[1] = '\0';
	} else if (key == 127)
		xsnprintf(tmp, sizeof tmp, "C-?");
	else {
		snprintf(out, sizeof out, "Invalid#%llx", saved);
		return out;
	}
	strlcat(out, tmp, sizeof out);
	goto out;

append:
	strlcat(out, s, sizeof out);

out:
	if (with_flags && (saved & KEYC_MASK_FLAGS) != 0) {
		strlcat(out, "[", sizeof out);
		if (saved & KEYC_LITERAL)
			strlcat(out, "L", sizeof out);
		if (saved & KEYC_KEYPAD)
			strlcat(out, "K", sizeof out);
		if (saved & KEYC_CURSOR)
			strlcat(out, "C", sizeof out);
		if (saved & KEYC_IMPLIED_META)
			strlcat(out, "I", sizeof out);
		if (saved & KEYC_BUILD_MODIFIERS)
			strlcat(out, "B", sizeof out);
		if (saved & KEYC_SENT)
			strlcat(out, "S", sizeof out);
		strlcat(out, "]", sizeof out);
	}
	return out;
}
