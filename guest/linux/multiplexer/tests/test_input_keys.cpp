// Keys sent to panes: the bytes for keys by name under the pane's modes, the backspace and
// extended-key options, and mouse reports in their three encodings.
#include <gtest/gtest.h>

#include <string>

#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/input_keys.h"
#include "guest/linux/multiplexer/server.h"

namespace {

std::string
bytes(const char *name, int mode)
{
	struct screen s;
	screen_init(&s, 80, 24, 0);
	s.mode = mode;
	key_code key = key_string_lookup_string(name);
	EXPECT_NE(key, KEYC_UNKNOWN) << name;
	std::string out;
	input_key_bytes(&s, key, out);
	screen_free(&s);
	return out;
}

std::string
bytesOf(key_code key, int mode)
{
	struct screen s;
	screen_init(&s, 80, 24, 0);
	s.mode = mode;
	std::string out;
	input_key_bytes(&s, key, out);
	screen_free(&s);
	return out;
}

} // namespace

TEST(InputKeys, TableHasEveryEntry)
{
	vuzi_test_setup();
	input_key_build();
	EXPECT_EQ(input_key_count(), 217u);
}

TEST(InputKeys, KeysByNameUnderModes)
{
	vuzi_test_setup();
	const int E1 = MODE_KEYS_EXTENDED, E2 = MODE_KEYS_EXTENDED_2;
	const struct {
		const char *name;
		int mode;
		std::string want;
	} cases[] = {
		{ "Up", 0, "\033[A" },
		{ "Up", MODE_KCURSOR, "\033OA" },
		{ "C-Up", 0, "\033[1;5A" },
		{ "C-Up", MODE_KCURSOR, "\033[1;5A" },
		{ "M-Up", 0, "\033[1;3A" },
		{ "S-F5", 0, "\033[15;2~" },
		{ "F1", 0, "\033OP" },
		{ "M-F1", 0, "\033[1;3P" },
		{ "KP1", 0, "1" },
		{ "KP1", MODE_KKEYPAD, "\033Oq" },
		{ "KPEnter", 0, "\n" },
		{ "BTab", 0, "\033[Z" },
		{ "BTab", E2, "\033[27;2;9~" },
		{ "BSpace", 0, "\177" },
		{ "M-BSpace", 0, "\033\177" },
		{ "C-a", 0, "\001" },
		{ "C-a", E1, "\001" },
		{ "C-a", E2, "\033[27;5;97~" },
		{ "C-1", 0, "1" },
		{ "C-1", E1, "\033[27;5;49~" },
		{ "C-#", 0, "" },
		{ "C-M-#", 0, "\033" },
		{ "M-a", 0, "\033a" },
		{ "a", 0, "a" },
		{ "Enter", 0, "\r" },
		{ "Escape", 0, "\033" },
		{ "C-Space", 0, std::string(1, '\0') },
		{ "C-[", 0, "\033" },
		{ "C-?", 0, "\177" },
		{ "C-3", 0, "\033" },
		{ "IC", 0, "\033[2~" },
		{ "C-DC", 0, "\033[3;5~" },
	};
	for (const auto &c : cases)
		EXPECT_EQ(bytes(c.name, c.mode), c.want) << c.name << " mode " << std::hex << c.mode;
}

TEST(InputKeys, RawControlAndPasteMarkers)
{
	vuzi_test_setup();
	EXPECT_EQ(bytesOf(0x01, 0), "\001");
	EXPECT_EQ(bytesOf(0x01, MODE_KEYS_EXTENDED), "");
	EXPECT_EQ(bytesOf(0x01, MODE_KEYS_EXTENDED_2), "");
	EXPECT_EQ(bytesOf(KEYC_PASTE_START, 0), "");
	EXPECT_EQ(bytesOf(KEYC_PASTE_START, MODE_BRACKETPASTE), "\033[200~");
	EXPECT_EQ(bytesOf(KEYC_PASTE_END, MODE_BRACKETPASTE), "\033[201~");
	// Meta arriving with a cursor key but without implied Meta: ESC, then the key.
	EXPECT_EQ(bytesOf(KEYC_SPECIAL(27) | KEYC_META, 0), "\033\033[A");
	EXPECT_EQ(bytesOf(KEYC_LITERAL | 'x', MODE_KEYS_EXTENDED_2), "x");
}

TEST(InputKeys, BackspaceOptionAndCsiU)
{
	vuzi_test_setup();
	options_set_number(global_options, "backspace", KEYC_CTRL | 'h');
	EXPECT_EQ(bytes("BSpace", 0), "\010");
	options_set_number(global_options, "backspace", 127);
	options_set_number(global_options, "extended-keys-format", 0);
	EXPECT_EQ(bytes("C-a", MODE_KEYS_EXTENDED_2), "\033[97;5u");
	options_set_number(global_options, "extended-keys-format", 1);
}

TEST(InputKeys, MouseReports)
{
	vuzi_test_setup();
	struct screen s;
	screen_init(&s, 80, 24, 0);
	const char *buf;
	size_t len;
	struct input_mouse_event press = { 0, 0, ' ', 0 };

	s.mode = 0;
	EXPECT_EQ(input_key_mouse_sequence(&s, &press, 1, 1, &buf, &len), 0);

	s.mode = MODE_MOUSE_STANDARD;
	ASSERT_EQ(input_key_mouse_sequence(&s, &press, 300, 2, &buf, &len), 1);
	EXPECT_EQ(std::string(buf, len), std::string("\033[M ") + "\xff" + "#");

	s.mode = MODE_MOUSE_STANDARD | MODE_MOUSE_UTF8;
	ASSERT_EQ(input_key_mouse_sequence(&s, &press, 200, 2, &buf, &len), 1);
	EXPECT_EQ(std::string(buf, len), std::string("\033[M ") + "\xc3\xa9" + "#");
	EXPECT_EQ(input_key_mouse_sequence(&s, &press, 2015, 2, &buf, &len), 0);

	struct input_mouse_event sgr = { 0, 0, 'm', 0 };
	s.mode = MODE_MOUSE_STANDARD | MODE_MOUSE_SGR;
	ASSERT_EQ(input_key_mouse_sequence(&s, &sgr, 9, 4, &buf, &len), 1);
	EXPECT_EQ(std::string(buf, len), "\033[<0;10;5m");

	// Motion only when asked for.
	struct input_mouse_event motion = { 0x20, 0, ' ', 0 };
	s.mode = MODE_MOUSE_STANDARD;
	EXPECT_EQ(input_key_mouse_sequence(&s, &motion, 1, 1, &buf, &len), 0);
	s.mode = MODE_MOUSE_BUTTON;
	EXPECT_EQ(input_key_mouse_sequence(&s, &motion, 1, 1, &buf, &len), 1);
	screen_free(&s);
}

// Bytes from a client's terminal cut into keys: function, editing and modified keys by their
// sequences, a lone ESC when the escape time ran out, and unknown sequences whole.
TEST(TerminalKeys, SequencesBecomeKeys)
{
	vuzi_test_setup();
	const struct {
		std::string bytes;
		const char *name; // the key's name, or nullptr for an unknown sequence passed whole
		size_t used;
	} cases[] = {
		{ "\033OP", "F1", 3 },
		{ "\033[15~", "F5", 5 },
		{ "\033[15;5~", "C-F5", 7 },
		{ "\033[1;3A", "M-Up", 6 },
		{ "\033[1;2B", "S-Down", 6 },
		{ "\033[3~", "DC", 4 },
		{ "\033[6;5~", "C-NPage", 6 },
		{ "\033[H", "Home", 3 },
		{ "\033Oq", "KP1", 3 },
		{ "\033[Z", "BTab", 3 },
		{ "\033[23~", "S-F1", 5 },
		{ "\033[A", "Up", 3 },
		{ "\033[99~", nullptr, 5 },
		{ "\033[27;5;97~", "C-a", 10 },
		{ "\033[97;5u", "C-a", 7 },
		{ "\033[27;2;9~", "BTab", 9 },
		{ "\033[65;2u", "A", 7 },
		{ "\033[97;3u", "M-a", 7 },
		{ "\033[233;5u", "C-\xc3\xa9", 8 },
		{ "\033[27;x;97~", nullptr, 6 }, // "x" ends the sequence early
		{ "\033x", "M-x", 2 },
		{ "a", "a", 1 },
	};
	for (const auto &c : cases) {
		key_code key = 0;
		size_t used = tty_keys_next((const u_char *)c.bytes.data(), c.bytes.size(), 1, &key);
		EXPECT_EQ(used, c.used) << c.bytes.substr(1);
		if (c.name == nullptr) {
			EXPECT_EQ(key, KEYC_UNKNOWN) << c.bytes.substr(1);
			continue;
		}
		EXPECT_STREQ(key_string_lookup_key(key, 0), c.name) << c.bytes.substr(1);
	}
	key_code key;
	EXPECT_EQ(tty_keys_next((const u_char *)"\033[1;5", 5, 0, &key), 0u) << "waits for the rest";
	EXPECT_EQ(tty_keys_next((const u_char *)"\033", 1, 1, &key), 1u);
	EXPECT_EQ(key, (key_code)'\033');
}
