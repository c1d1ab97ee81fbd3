#include "ScreenHarness.h"

#include <fstream>
#include <sstream>

#include <vterm.h>

#include "VuziTestEnvironment.h"

namespace {

// The DEC special graphics set, as the terminal shows line-drawing characters.
char32_t
decSpecialGraphics(char32_t c)
{
	static const char32_t table[] = { 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0,
		0x00b1, 0x2424, 0x240b, 0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0x23ba, 0x23bb,
		0x2500, 0x23bc, 0x23bd, 0x251c, 0x2524, 0x2534, 0x252c, 0x2502, 0x2264, 0x2265,
		0x03c0, 0x2260, 0x00a3, 0x00b7 };
	if (c >= 0x60 && c <= 0x7e)
		return table[c - 0x60];
	return c;
}

std::u32string
decodeUtf8(const unsigned char *data, size_t size)
{
	std::u32string out;
	size_t i = 0;

	while (i < size) {
		unsigned char b = data[i];
		char32_t c;
		size_t n;
		if (b < 0x80) {
			c = b;
			n = 1;
		} else if ((b & 0xe0) == 0xc0) {
			c = b & 0x1f;
			n = 2;
		} else if ((b & 0xf0) == 0xe0) {
			c = b & 0x0f;
			n = 3;
		} else {
			c = b & 0x07;
			n = 4;
		}
		for (size_t k = 1; k < n && i + k < size; k++)
			c = (c << 6) | (data[i + k] & 0x3f);
		out.push_back(c);
		i += n;
	}
	return out;
}

std::string
colourName(int c, bool background)
{
	char buf[32];
	(void)background;
	if (c == 8 || c == 9 || c == -1)
		return "default";
	if (c & COLOUR_FLAG_RGB) {
		snprintf(buf, sizeof buf, "rgb:%06x", c & 0xffffff);
		return buf;
	}
	if (c & COLOUR_FLAG_256) {
		snprintf(buf, sizeof buf, "idx:%d", c & 0xff);
		return buf;
	}
	if (c >= 0 && c <= 7) {
		snprintf(buf, sizeof buf, "idx:%d", c);
		return buf;
	}
	if (c >= 90 && c <= 97) {
		snprintf(buf, sizeof buf, "idx:%d", c - 90 + 8);
		return buf;
	}
	return "invalid";
}

std::string
vtermColourName(const VTermColor &c, bool background)
{
	char buf[32];
	if (!background && VTERM_COLOR_IS_DEFAULT_FG(&c))
		return "default";
	if (background && VTERM_COLOR_IS_DEFAULT_BG(&c))
		return "default";
	if (VTERM_COLOR_IS_INDEXED(&c)) {
		snprintf(buf, sizeof buf, "idx:%d", c.indexed.idx);
		return buf;
	}
	snprintf(buf, sizeof buf, "rgb:%02x%02x%02x", c.rgb.red, c.rgb.green, c.rgb.blue);
	return buf;
}

std::u32string
trimRight(std::u32string s)
{
	while (!s.empty() && (s.back() == U' ' || s.back() == 0))
		s.pop_back();
	return s;
}

} // namespace

std::string
utf8Of(const std::u32string &text)
{
	std::string out;
	for (char32_t c : text) {
		if (c < 0x80)
			out.push_back((char)c);
		else if (c < 0x800) {
			out.push_back((char)(0xc0 | (c >> 6)));
			out.push_back((char)(0x80 | (c & 0x3f)));
		} else if (c < 0x10000) {
			out.push_back((char)(0xe0 | (c >> 12)));
			out.push_back((char)(0x80 | ((c >> 6) & 0x3f)));
			out.push_back((char)(0x80 | (c & 0x3f)));
		} else {
			out.push_back((char)(0xf0 | (c >> 18)));
			out.push_back((char)(0x80 | ((c >> 12) & 0x3f)));
			out.push_back((char)(0x80 | ((c >> 6) & 0x3f)));
			out.push_back((char)(0x80 | (c & 0x3f)));
		}
	}
	return out;
}

std::string
ComparedCell::describe() const
{
	std::ostringstream o;
	o << "'" << utf8Of(text) << "' w" << width << " fg=" << fg << " bg=" << bg;
	if (bold)
		o << " bold";
	if (italic)
		o << " italic";
	if (blink)
		o << " blink";
	if (reverse)
		o << " reverse";
	if (strike)
		o << " strike";
	if (underline)
		o << " ul" << underline;
	return o.str();
}

static void
vuzi_pane_reply(struct input_parser *, const char *reply)
{
	(void)reply;
}

VuziPane::VuziPane(int cols, int rows, int history)
{
	vuzi_test_setup();
	m_screen = (struct screen *)xcalloc(1, sizeof *m_screen);
	screen_init(m_screen, (u_int)cols, (u_int)rows, (u_int)history);
	m_parser = input_init(nullptr, nullptr, nullptr, nullptr);
	input_set_reply_observer(m_parser, vuzi_pane_reply);
}

VuziPane::~VuziPane()
{
	input_free(m_parser);
	screen_free(m_screen);
	free(m_screen);
}

void
VuziPane::feed(const std::string &bytes)
{
	input_parse_screen(m_parser, m_screen, nullptr, nullptr, (u_char *)bytes.data(),
	    bytes.size());
}

static ComparedCell
vuziCell(struct grid *gd, u_int x, u_int y)
{
	struct grid_cell gc;
	ComparedCell cell;

	grid_get_cell(gd, x, y, &gc);
	if (gc.flags & GRID_FLAG_PADDING) {
		cell.width = 0;
	} else if (gc.flags & GRID_FLAG_TAB) {
		cell.text = U" ";
		cell.width = 1;
	} else {
		cell.text = decodeUtf8(gc.data.data, gc.data.size);
		if (gc.attr & GRID_ATTR_CHARSET) {
			for (auto &c : cell.text)
				c = decSpecialGraphics(c);
		}
		cell.width = gc.data.width;
	}
	cell.bold = gc.attr & GRID_ATTR_BRIGHT;
	cell.italic = gc.attr & GRID_ATTR_ITALICS;
	cell.blink = gc.attr & GRID_ATTR_BLINK;
	cell.reverse = gc.attr & GRID_ATTR_REVERSE;
	cell.strike = gc.attr & GRID_ATTR_STRIKETHROUGH;
	if (gc.attr & GRID_ATTR_UNDERSCORE)
		cell.underline = 1;
	else if (gc.attr & GRID_ATTR_UNDERSCORE_2)
		cell.underline = 2;
	else if (gc.attr & (GRID_ATTR_UNDERSCORE_3 | GRID_ATTR_UNDERSCORE_4 | GRID_ATTR_UNDERSCORE_5))
		cell.underline = 3;
	cell.fg = colourName(gc.fg, false);
	cell.bg = colourName(gc.bg, true);
	if (cell.text == U" " || cell.text.empty())
		cell.text = cell.width == 0 ? U"" : U" ";
	return cell;
}

/* A tab is one cell covering several columns here; a terminal shows blanks in each. */
static std::vector<ComparedCell>
vuziRow(struct grid *gd, u_int y)
{
	std::vector<ComparedCell> row;
	struct grid_cell gc;
	u_int tab_left = 0;

	for (u_int x = 0; x < gd->sx; x++) {
		ComparedCell cell = vuziCell(gd, x, y);
		grid_get_cell(gd, x, y, &gc);
		if (gc.flags & GRID_FLAG_TAB)
			tab_left = gc.data.width - 1;
		else if (tab_left != 0 && (gc.flags & GRID_FLAG_PADDING)) {
			cell.text = U" ";
			cell.width = 1;
			tab_left--;
		} else
			tab_left = 0;
		row.push_back(cell);
	}
	return row;
}

ComparedScreen
VuziPane::snapshot() const
{
	ComparedScreen out;
	struct grid *gd = m_screen->grid;

	out.cols = (int)screen_size_x(m_screen);
	out.rows = (int)screen_size_y(m_screen);
	out.cursorX = (int)m_screen->cx;
	if (out.cursorX >= out.cols)
		out.cursorX = out.cols - 1; /* the pending-wrap column shows on the last one */
	out.cursorY = (int)m_screen->cy;
	out.cursorVisible = (m_screen->mode & MODE_CURSOR) != 0;
	out.altScreen = m_screen->saved_grid != nullptr;
	if (m_screen->mode & MODE_MOUSE_ALL)
		out.mouse = 3;
	else if (m_screen->mode & MODE_MOUSE_BUTTON)
		out.mouse = 2;
	else if (m_screen->mode & MODE_MOUSE_STANDARD)
		out.mouse = 1;
	for (u_int y = 0; y < gd->sy; y++)
		out.cells.push_back(vuziRow(gd, gd->hsize + y));
	for (u_int y = 0; y < gd->hsize; y++) {
		std::u32string line;
		for (const auto &cell : vuziRow(gd, y))
			line += cell.text;
		out.scrollback.push_back(trimRight(line));
	}
	return out;
}

struct ReferenceTerminal::State {
	VTerm *vt = nullptr;
	VTermScreen *vs = nullptr;
	bool cursorVisible = true;
	bool altScreen = false;
	int mouse = 0;
	std::vector<std::u32string> scrollback;
};

static int
reference_settermprop(VTermProp prop, VTermValue *val, void *user)
{
	auto *state = (ReferenceTerminal::State *)user;
	if (prop == VTERM_PROP_CURSORVISIBLE)
		state->cursorVisible = val->boolean;
	if (prop == VTERM_PROP_ALTSCREEN)
		state->altScreen = val->boolean;
	if (prop == VTERM_PROP_MOUSE)
		state->mouse = val->number;
	return 1;
}

static int
reference_pushline(int cols, const VTermScreenCell *cells, void *user)
{
	auto *state = (ReferenceTerminal::State *)user;
	std::u32string line;
	for (int i = 0; i < cols; i++) {
		if (cells[i].chars[0] == (uint32_t)-1)
			continue;
		if (cells[i].chars[0] == 0) {
			line.push_back(U' ');
			continue;
		}
		for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cells[i].chars[k] != 0; k++)
			line.push_back(cells[i].chars[k]);
	}
	state->scrollback.push_back(trimRight(line));
	return 1;
}

ReferenceTerminal::ReferenceTerminal(int cols, int rows) : m_state(new State)
{
	static VTermScreenCallbacks callbacks = {};
	callbacks.settermprop = reference_settermprop;
	callbacks.sb_pushline = reference_pushline;

	m_state->vt = vterm_new(rows, cols);
	vterm_set_utf8(m_state->vt, 1);
	m_state->vs = vterm_obtain_screen(m_state->vt);
	vterm_screen_set_callbacks(m_state->vs, &callbacks, m_state);
	vterm_screen_enable_altscreen(m_state->vs, 1);
	vterm_screen_reset(m_state->vs, 1);
}

ReferenceTerminal::~ReferenceTerminal()
{
	vterm_free(m_state->vt);
	delete m_state;
}

void
ReferenceTerminal::feed(const std::string &bytes)
{
	vterm_input_write(m_state->vt, bytes.data(), bytes.size());
	vterm_screen_flush_damage(m_state->vs);
}

std::string
ReferenceTerminal::takeReplies()
{
	std::string out;
	char buf[4096];
	size_t n;

	while ((n = vterm_output_read(m_state->vt, buf, sizeof buf)) > 0)
		out.append(buf, n);
	return out;
}

void
ReferenceTerminal::resize(int cols, int rows)
{
	vterm_set_size(m_state->vt, rows, cols);
	vterm_screen_flush_damage(m_state->vs);
}

ComparedScreen
ReferenceTerminal::snapshot() const
{
	ComparedScreen out;
	int rows, cols;
	VTermPos pos;
	VTermScreenCell vc;

	vterm_get_size(m_state->vt, &rows, &cols);
	out.cols = cols;
	out.rows = rows;
	vterm_state_get_cursorpos(vterm_obtain_state(m_state->vt), &pos);
	out.cursorX = pos.col >= cols ? cols - 1 : pos.col;
	out.cursorY = pos.row;
	out.cursorVisible = m_state->cursorVisible;
	out.altScreen = m_state->altScreen;
	out.mouse = m_state->mouse;
	for (int y = 0; y < rows; y++) {
		std::vector<ComparedCell> row;
		for (int x = 0; x < cols; x++) {
			ComparedCell cell;
			pos.row = y;
			pos.col = x;
			vterm_screen_get_cell(m_state->vs, pos, &vc);
			if (vc.chars[0] == (uint32_t)-1) {
				cell.width = 0;
			} else {
				for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && vc.chars[k] != 0; k++)
					cell.text.push_back(vc.chars[k]);
				if (cell.text.empty())
					cell.text = U" ";
				cell.width = vc.width;
			}
			cell.bold = vc.attrs.bold;
			cell.italic = vc.attrs.italic;
			cell.blink = vc.attrs.blink;
			cell.reverse = vc.attrs.reverse;
			cell.strike = vc.attrs.strike;
			cell.underline = vc.attrs.underline;
			cell.fg = vtermColourName(vc.fg, false);
			cell.bg = vtermColourName(vc.bg, true);
			row.push_back(cell);
		}
		out.cells.push_back(row);
	}
	out.scrollback = m_state->scrollback;
	return out;
}

std::vector<std::string>
compareScreens(const ComparedScreen &ours, const ComparedScreen &reference,
    const CompareOptions &options)
{
	std::vector<std::string> differences;
	char buf[512];

	if (ours.cols != reference.cols || ours.rows != reference.rows) {
		differences.push_back("size differs");
		return differences;
	}
	if (options.cursor && (ours.cursorX != reference.cursorX || ours.cursorY != reference.cursorY)) {
		snprintf(buf, sizeof buf, "cursor %d,%d vs %d,%d", ours.cursorX, ours.cursorY,
		    reference.cursorX, reference.cursorY);
		differences.push_back(buf);
	}
	if (ours.cursorVisible != reference.cursorVisible)
		differences.push_back("cursor visibility differs");
	if (ours.altScreen != reference.altScreen)
		differences.push_back("alternate screen differs");
	if (ours.mouse != reference.mouse) {
		snprintf(buf, sizeof buf, "mouse mode %d vs %d", ours.mouse, reference.mouse);
		differences.push_back(buf);
	}
	for (int y = 0; y < ours.rows; y++) {
		for (int x = 0; x < ours.cols; x++) {
			const ComparedCell &a = ours.cells[y][x], &b = reference.cells[y][x];
			if (options.lastColumnLook && x == ours.cols - 1 && a.text == b.text)
				continue;
			if (!(a == b)) {
				snprintf(buf, sizeof buf, "cell %d,%d: %s vs %s", x, y, a.describe().c_str(),
				    b.describe().c_str());
				differences.push_back(buf);
			}
		}
	}
	if (options.scrollback) {
		if (ours.scrollback != reference.scrollback) {
			snprintf(buf, sizeof buf, "scrollback: %zu lines vs %zu", ours.scrollback.size(),
			    reference.scrollback.size());
			differences.push_back(buf);
			size_t n = std::min(ours.scrollback.size(), reference.scrollback.size());
			for (size_t i = 0; i < n; i++) {
				if (ours.scrollback[i] != reference.scrollback[i]) {
					snprintf(buf, sizeof buf, "scrollback line %zu: '%s' vs '%s'", i,
					    utf8Of(ours.scrollback[i]).c_str(),
					    utf8Of(reference.scrollback[i]).c_str());
					differences.push_back(buf);
					break;
				}
			}
		}
	}
	return differences;
}

std::string
readFixture(const std::string &name)
{
	std::ifstream in("fixtures/" + name, std::ios::binary);
	std::ostringstream data;
	data << in.rdbuf();
	return data.str();
}
