// A headless pane: bytes go through the pane input parser and screen writer into a screen;
// the same bytes go into libvterm, and the two screens are compared cell by cell.
#pragma once

#include <string>
#include <vector>

struct screen;
struct input_parser;

struct ComparedCell {
	std::u32string text; // code points; empty for the right half of a wide character
	int width = 1;
	bool bold = false, italic = false, blink = false, reverse = false, strike = false;
	int underline = 0; // 0 none, 1 single, 2 double, 3 curly
	std::string fg, bg; // "default", "idx:N" or "rgb:RRGGBB"
	bool operator==(const ComparedCell &) const = default;
	std::string describe() const;
};

struct ComparedScreen {
	int cols = 0, rows = 0;
	int cursorX = 0, cursorY = 0;
	bool cursorVisible = true;
	bool altScreen = false;
	int mouse = 0; // 0 off, 1 clicks, 2 drags, 3 all motion
	std::vector<std::vector<ComparedCell>> cells;
	std::vector<std::u32string> scrollback; // oldest first, trailing blanks removed
};

class VuziPane {
public:
	VuziPane(int cols, int rows, int history);
	~VuziPane();
	VuziPane(const VuziPane &) = delete;
	VuziPane &operator=(const VuziPane &) = delete;
	void feed(const std::string &bytes);
	ComparedScreen snapshot() const;
	struct screen *screen() const { return m_screen; }
	struct input_parser *parser() const { return m_parser; }
	std::vector<std::string> replies;

private:
	struct screen *m_screen;
	struct input_parser *m_parser;
};

class ReferenceTerminal {
public:
	ReferenceTerminal(int cols, int rows);
	~ReferenceTerminal();
	ReferenceTerminal(const ReferenceTerminal &) = delete;
	ReferenceTerminal &operator=(const ReferenceTerminal &) = delete;
	void feed(const std::string &bytes);
	ComparedScreen snapshot() const;
	// What the terminal answered to queries in what it was fed (device attributes and such).
	std::string takeReplies();
	void resize(int cols, int rows);

	struct State;

private:
	State *m_state;
};

struct CompareOptions {
	bool scrollback = true;
	bool cursor = true;
	// Erasing to the end of a line from the pending-wrap position leaves the last column
	// alone here (the reference erases it): its look may differ, its text may not.
	bool lastColumnLook = false;
};

// The differences between two screens, one line each; empty when they agree.
std::vector<std::string> compareScreens(const ComparedScreen &ours, const ComparedScreen &reference,
    const CompareOptions &options = {});
std::string readFixture(const std::string &name);
std::string utf8Of(const std::u32string &text);
