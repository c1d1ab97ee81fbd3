// The server's model without processes: sessions and their winlinks, windows and panes, layout
// cells and layout text, sort orders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/sort.h"
#include "guest/linux/multiplexer/window.h"

namespace {

struct session *
newSession(const char *name, const char *prefix = nullptr)
{
	return session_create(prefix, name, "/", environ_create(), options_create(global_s_options),
	    nullptr);
}

/* A window of the given size with n panes split left-right from the first. */
struct window *
newWindow(u_int sx, u_int sy, u_int panes = 1)
{
	struct window *w = window_create(sx, sy, 0, 0);
	struct window_pane *wp = window_add_pane(w, nullptr, 100, 0);
	layout_start(w, wp);
	window_set_active_pane(w, wp, 0);
	for (u_int i = 1; i < panes; i++) {
		struct window_pane *other = w->active;
		struct layout_cell *lc = layout_split_cell(w, other, LAYOUT_LEFTRIGHT, -1, 0);
		if (lc == nullptr)
			break;
		wp = window_add_pane(w, other, 100, 0);
		layout_attach_pane(w, lc, wp, 0);
		window_set_active_pane(w, wp, 0);
	}
	return w;
}

void
destroyAll()
{
	struct session *s;
	while ((s = RB_MIN(sessions, &sessions)) != nullptr) {
		/* A session made here may never have had a current window (the server's always do). */
		if (s->curw == nullptr && (s->curw = RB_MIN(winlinks, &s->windows)) == nullptr) {
			/* Nothing to close: let its last reference go, as destroying would. */
			RB_REMOVE(sessions, &sessions, s);
			free((void *)s->cwd);
			s->cwd = nullptr;
			session_remove_ref(s, "test");
			continue;
		}
		session_destroy(s, 0, "test");
	}
	/* Freed sessions go from the event loop. */
	event_loop(EVLOOP_NONBLOCK);
}

std::string
layoutOf(struct window *w)
{
	char *text = layout_to_string(w, w->layout_root, 1);
	std::string out = text;
	free(text);
	return out;
}

class ModelTest : public testing::Test {
protected:
	void SetUp() override { vuzi_test_setup(); }
	void TearDown() override { destroyAll(); }
};

} // namespace

TEST_F(ModelTest, SessionNamesAndIds)
{
	struct session *named = newSession("1");
	struct session *automatic = newSession(nullptr);
	/* "1" is taken, so the automatic name skips past it. */
	EXPECT_STRNE(automatic->name, "1");
	EXPECT_EQ(std::string(automatic->name), std::to_string(automatic->id));
	struct session *prefixed = newSession(nullptr, "work");
	EXPECT_EQ(std::string(prefixed->name), "work-" + std::to_string(prefixed->id));

	EXPECT_EQ(session_find("1"), named);
	std::string idText = "$" + std::to_string(automatic->id);
	EXPECT_EQ(session_find_by_id_str(idText.c_str()), automatic);
	for (const char *bad : { "", "$", "1", "$x", "$-1", "$99999999999", "$1x" })
		EXPECT_EQ(session_find_by_id_str(bad), nullptr) << bad;
	EXPECT_TRUE(session_alive(named));
}

TEST_F(ModelTest, WinlinkIndexesAndShuffling)
{
	struct session *s = newSession("idx");
	char *cause = nullptr;
	struct window *w[4];
	for (int i = 0; i < 4; i++)
		w[i] = newWindow(80, 24);
	ASSERT_NE(session_attach(s, w[0], 0, &cause), nullptr);
	ASSERT_NE(session_attach(s, w[1], 1, &cause), nullptr);
	ASSERT_NE(session_attach(s, w[2], 3, &cause), nullptr);
	EXPECT_EQ(session_attach(s, w[3], 3, &cause), nullptr);
	EXPECT_STREQ(cause, "index in use: 3");
	free(cause);
	/* A negative index asks for the first free one from -idx-1. */
	struct winlink *wl = session_attach(s, w[3], -1, &cause);
	ASSERT_NE(wl, nullptr);
	EXPECT_EQ(wl->idx, 2);

	/* Shuffling after index 1 moves 2 and 3 up and frees 2. */
	struct winlink *one = winlink_find_by_index(&s->windows, 1);
	EXPECT_EQ(winlink_shuffle_up(s, one, 0), 2);
	EXPECT_EQ(winlink_find_by_index(&s->windows, 2), nullptr);
	EXPECT_EQ(winlink_find_by_index(&s->windows, 3)->window, w[3]);
	EXPECT_EQ(winlink_find_by_index(&s->windows, 4)->window, w[2]);

	struct winlink *top = winlink_add(&s->windows, INT_MAX);
	EXPECT_EQ(winlink_shuffle_up(s, top, 0), -1);
	winlink_remove(&s->windows, top);
	/* The search starts at the largest index when that is asked for and wraps to 0. */
	struct winlinks tree;
	RB_INIT(&tree);
	struct winlink *last = winlink_add(&tree, INT_MAX);
	struct winlink *wrapped = winlink_add(&tree, INT_MIN);
	ASSERT_NE(wrapped, nullptr);
	EXPECT_EQ(wrapped->idx, 0);
	winlink_remove(&tree, wrapped);
	winlink_remove(&tree, last);
}

TEST_F(ModelTest, CurrentWindowAndLastStack)
{
	struct session *s = newSession("cur");
	char *cause = nullptr;
	struct winlink *wl[3];
	for (int i = 0; i < 3; i++)
		wl[i] = session_attach(s, newWindow(80, 24), i, &cause);
	EXPECT_EQ(session_select(s, 0), 0);
	EXPECT_EQ(session_select(s, 2), 0);
	EXPECT_EQ(session_select(s, 1), 0);
	EXPECT_EQ(session_select(s, 1), 1);
	EXPECT_EQ(session_select(s, 7), -1);
	/* Detaching the current window goes back to the one used before (2), not the next (none). */
	EXPECT_EQ(session_detach(s, wl[1]), 0);
	EXPECT_EQ(s->curw, wl[2]);
	EXPECT_STREQ(window_printable_flags(wl[2], 0), "*");
	EXPECT_STREQ(window_printable_flags(wl[0], 0), "-");
	EXPECT_EQ(session_last(s), 0);
	EXPECT_EQ(s->curw, wl[0]);
	EXPECT_EQ(session_next(s, 0), 0);
	EXPECT_EQ(s->curw, wl[2]);
	EXPECT_EQ(session_next(s, 0), 0);
	EXPECT_EQ(s->curw, wl[0]);
	/* The last window cannot be detached: the caller destroys the session instead. */
	EXPECT_EQ(session_detach(s, wl[2]), 0);
	EXPECT_EQ(session_detach(s, wl[0]), 1);
	EXPECT_EQ(s->curw, wl[0]);
}

TEST_F(ModelTest, PrintableFlagsOfAZoomedWindowWithActivity)
{
	struct session *s = newSession("flags");
	char *cause = nullptr;
	struct window *w = newWindow(80, 24, 2);
	struct winlink *wl = session_attach(s, w, 0, &cause);
	session_set_current(s, wl);
	ASSERT_EQ(window_zoom(w->active), 0);
	EXPECT_EQ(window_zoom(w->active), -1);
	wl->flags |= WINLINK_ACTIVITY;
	EXPECT_STREQ(window_printable_flags(wl, 1), "##*Z");
	EXPECT_STREQ(window_printable_flags(wl, 0), "#*Z");
	EXPECT_STREQ(window_pane_printable_flags(w->active), "*Z");
	EXPECT_EQ(window_unzoom(w, 1), 0);
	EXPECT_EQ(window_unzoom(w, 1), -1);
}

TEST_F(ModelTest, GroupedSessionsShareWindows)
{
	struct session *a = newSession("ga"), *b = newSession("gb");
	char *cause = nullptr;
	struct session_group *sg = session_group_new("g");
	session_group_add(sg, a);
	session_attach(a, newWindow(80, 24), 0, &cause);
	session_set_current(a, RB_MIN(winlinks, &a->windows));
	session_group_add(sg, b);
	session_group_synchronize_to(b);
	ASSERT_NE(winlink_find_by_index(&b->windows, 0), nullptr);
	struct window *w = newWindow(80, 24);
	session_attach(a, w, 5, &cause);
	ASSERT_NE(winlink_find_by_index(&b->windows, 5), nullptr);
	EXPECT_EQ(winlink_find_by_index(&b->windows, 5)->window, w);
	/* Each keeps its own current window. */
	session_select(b, 5);
	EXPECT_EQ(a->curw->idx, 0);
	EXPECT_EQ(b->curw->idx, 5);

	std::vector<u_int> sizes;
	struct event_listener *l = events_add_listener("session-removed-from-group",
	    [](const char *, struct event_payload *p, void *arg) {
		    u_int size = 0;
		    event_payload_get_uint(p, "group_size", &size);
		    static_cast<std::vector<u_int> *>(arg)->push_back(size);
	    },
	    &sizes);
	session_destroy(b, 1, "test");
	EXPECT_EQ(sizes, std::vector<u_int>{ 2 });
	session_destroy(a, 1, "test");
	EXPECT_EQ(session_group_find("g"), nullptr);
	events_remove_listener(l);
}

TEST_F(ModelTest, RenumberingKeepsCurrentAndLast)
{
	struct session *s = newSession("renumber");
	char *cause = nullptr;
	options_set_number(s->options, "base-index", 1);
	struct window *w0 = newWindow(80, 24), *w5 = newWindow(80, 24), *w9 = newWindow(80, 24);
	session_attach(s, w0, 0, &cause);
	session_attach(s, w5, 5, &cause);
	session_attach(s, w9, 9, &cause);
	session_select(s, 9);
	session_select(s, 5);
	session_renumber_windows(s);
	EXPECT_EQ(winlink_find_by_index(&s->windows, 1)->window, w0);
	EXPECT_EQ(winlink_find_by_index(&s->windows, 2)->window, w5);
	EXPECT_EQ(winlink_find_by_index(&s->windows, 3)->window, w9);
	EXPECT_EQ(s->curw->window, w5);
	EXPECT_EQ(TAILQ_FIRST(&s->lastw)->window, w9);
}

TEST_F(ModelTest, WindowAndPaneIdsAreNeverReused)
{
	struct window *a = window_create(10, 10, 0, 0);
	window_add_ref(a, "test");
	u_int first = a->id;
	struct window *b = window_create(10, 10, 0, 0);
	window_add_ref(b, "test");
	EXPECT_EQ(b->id, first + 1);
	window_remove_ref(a, "test");
	EXPECT_EQ(window_find_by_id(first), nullptr);
	struct window *c = window_create(10, 10, 0, 0);
	window_add_ref(c, "test");
	EXPECT_EQ(c->id, first + 2);
	std::string text = "@" + std::to_string(c->id);
	EXPECT_EQ(window_find_by_id_str(text.c_str()), c);
	for (const char *bad : { "@", "@x", "%1", "@4294967296" })
		EXPECT_EQ(window_find_by_id_str(bad), nullptr) << bad;
	window_remove_ref(b, "test");
	window_remove_ref(c, "test");
}

TEST_F(ModelTest, ActivePaneStackAndLosingPanes)
{
	struct window *w = newWindow(80, 24, 3);
	window_add_ref(w, "test");
	struct window_pane *p0 = TAILQ_FIRST(&w->panes);
	struct window_pane *p1 = TAILQ_NEXT(p0, entry);
	struct window_pane *p2 = TAILQ_NEXT(p1, entry);
	EXPECT_EQ(window_set_active_pane(w, p0, 1), 1);
	EXPECT_EQ(window_set_active_pane(w, p0, 1), 0);
	EXPECT_EQ(window_set_active_pane(w, p2, 1), 1);
	u_int n;
	EXPECT_EQ(window_pane_last_index(p0, &n), 0);
	EXPECT_EQ(n, 0u);
	/* Losing the active pane makes the last used one active. */
	layout_detach_pane(w, p2);
	window_remove_pane(w, p2);
	EXPECT_EQ(w->active, p0);
	EXPECT_EQ(window_count_panes(w, 1), 2u);
	/* The freed cell's space went to its neighbour: the two panes fill the window. */
	EXPECT_EQ(p0->sx + 1 + p1->sx, 80u);
	window_remove_ref(w, "test");
}

TEST_F(ModelTest, SplittingSizes)
{
	struct {
		u_int width;
		int size;
		int flags;
		u_int oldWidth, newWidth;
	} cases[] = {
		{ 80, -1, 0, 40, 39 },
		{ 81, -1, 0, 40, 40 },
		{ 80, 10, 0, 69, 10 },
		{ 80, 10, SPAWN_BEFORE, 69, 10 },
		{ 80, 0, 0, 78, 1 },
		{ 80, 500, 0, 1, 78 },
		{ 3, -1, 0, 1, 1 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.size));
		struct window *w = newWindow(c.width, 10);
		window_add_ref(w, "test");
		struct window_pane *old = w->active;
		struct layout_cell *lc = layout_split_cell(w, old, LAYOUT_LEFTRIGHT, c.size, c.flags);
		ASSERT_NE(lc, nullptr);
		struct window_pane *wp = window_add_pane(w, old, 100, c.flags);
		layout_attach_pane(w, lc, wp, 0);
		EXPECT_EQ(old->sx, c.oldWidth);
		EXPECT_EQ(wp->sx, c.newWidth);
		EXPECT_EQ(old->sx + wp->sx + 1, c.width);
		if (c.flags & SPAWN_BEFORE) {
			EXPECT_EQ(wp->xoff, 0);
			EXPECT_EQ(TAILQ_FIRST(&w->panes), wp);
		} else
			EXPECT_EQ(wp->xoff, (int)c.oldWidth + 1);
		window_remove_ref(w, "test");
	}
	/* A cell narrower than 3 cannot be split. */
	struct window *w = newWindow(2, 10);
	window_add_ref(w, "test");
	EXPECT_EQ(layout_split_cell(w, w->active, LAYOUT_LEFTRIGHT, -1, 0), nullptr);
	window_remove_ref(w, "test");
}

TEST_F(ModelTest, LayoutTextRoundTrips)
{
	struct window *w = newWindow(80, 24, 2);
	window_add_ref(w, "test");
	struct window_pane *p0 = TAILQ_FIRST(&w->panes), *p1 = TAILQ_NEXT(p0, entry);
	std::string expected = "{40x24,0,0," + std::to_string(p0->id) + ",39x24,41,0," +
	    std::to_string(p1->id) + "}";
	std::string text = layoutOf(w);
	EXPECT_EQ(text.substr(4), ",80x24,0,0" + expected);
	char sum[8];
	snprintf(sum, sizeof sum, "%04hx", layout_checksum(text.c_str() + 5));
	EXPECT_EQ(text.substr(0, 4), sum);

	char *cause = nullptr;
	char stacked[] = "80x24,0,0[80x12,0,0,1,80x11,0,13,2]";
	char stackedText[80];
	snprintf(stackedText, sizeof stackedText, "%04hx,%s", layout_checksum(stacked), stacked);
	ASSERT_EQ(layout_parse(w, stackedText, &cause), 0) << cause;
	EXPECT_EQ(p0->sy, 12u);
	EXPECT_EQ(p1->sy, 11u);
	EXPECT_EQ(p1->yoff, 13);
	ASSERT_EQ(layout_parse(w, "8205,80x24,0,0{40x24,0,0,0,39x24,41,0,1}", &cause), 0) << cause;
	EXPECT_EQ(p0->sx, 40u);
	EXPECT_EQ(p1->xoff, 41);

	/* Three cells for two panes: the last goes and its neighbour takes the space. */
	char body[] = "90x30,0,0{30x30,0,0,0,29x30,31,0,1,29x30,61,0,2}";
	char three[80];
	snprintf(three, sizeof three, "%04hx,%s", layout_checksum(body), body);
	ASSERT_EQ(layout_parse(w, three, &cause), 0) << cause;
	EXPECT_EQ(p0->sx, 30u);
	EXPECT_EQ(p1->sx, 59u);
	EXPECT_EQ(w->sx, 90u);
	window_remove_ref(w, "test");
}

TEST_F(ModelTest, LayoutTextErrors)
{
	struct window *w = newWindow(80, 24);
	window_add_ref(w, "test");
	char *cause = nullptr;
	ASSERT_EQ(layout_parse(w, "b25d,80x24,0,0,0", &cause), 0) << cause;

	auto withSum = [](const std::string &body) {
		char sum[8];
		snprintf(sum, sizeof sum, "%04hx,", layout_checksum(body.c_str()));
		return sum + body;
	};
	std::string deep;
	for (int i = 0; i < 1100; i++)
		deep += "1x1,0,0[";
	struct {
		std::string text;
		const char *error;
	} cases[] = {
		{ "b25d,81x24,0,0,0", "invalid layout checksum" },
		{ "b25,80x24,0,0,0", "malformed layout header" },
		{ "b25dx80x24,0,0,0", "malformed layout header" },
		{ withSum("80x24,0,0,0junk"), "invalid layout" },
		{ withSum("80x24,0,0{40x24,0,0,0,39x24,41,0,1}}"), "trailing data" },
		{ withSum("0x24,0,0,0"), "invalid layout" },
		{ withSum("80x24,0,0{40x24,0,0,0"), "invalid layout" },
		{ withSum(""), "invalid layout" },
		{ withSum(deep), "invalid layout" },
	};
	for (const auto &c : cases) {
		cause = nullptr;
		EXPECT_EQ(layout_parse(w, c.text.c_str(), &cause), -1) << c.text;
		ASSERT_NE(cause, nullptr) << c.text;
		EXPECT_STREQ(cause, c.error) << c.text;
		free(cause);
	}
	/* Nothing changed on failure. */
	EXPECT_EQ(w->active->sx, 80u);

	/* A window with more panes than the text has cells is refused. */
	struct window *two = newWindow(80, 24, 2);
	window_add_ref(two, "test");
	EXPECT_EQ(layout_parse(two, "b25d,80x24,0,0,0", &cause), -1);
	EXPECT_STREQ(cause, "have 2 panes but need 1");
	free(cause);
	EXPECT_EQ(layout_parse(two, withSum("80x24,0,0{40x20,0,0,0,39x24,41,0,1}").c_str(), &cause), -1);
	EXPECT_STREQ(cause, "size mismatch after applying layout");
	free(cause);
	window_remove_ref(two, "test");
	window_remove_ref(w, "test");
}

TEST_F(ModelTest, ResizingTheWindowResizesTheLayout)
{
	struct window *w = newWindow(80, 24, 2);
	window_add_ref(w, "test");
	window_resize(w, 100, 30, -1, -1);
	layout_fit_window(w, 100, 30);
	struct window_pane *p0 = TAILQ_FIRST(&w->panes), *p1 = TAILQ_NEXT(p0, entry);
	EXPECT_EQ(p0->sx + 1 + p1->sx, 100u);
	EXPECT_EQ(p0->sy, 30u);
	/* Shrinking stops where every pane keeps one cell. */
	window_resize(w, 2, 1, -1, -1);
	layout_fit_window(w, 2, 1);
	EXPECT_EQ(p0->sx, 1u);
	EXPECT_EQ(p1->sx, 1u);
	EXPECT_EQ(p0->sy, 1u);
	window_remove_ref(w, "test");
}

TEST_F(ModelTest, SortOrders)
{
	struct {
		const char *name;
		enum sort_order order;
	} names[] = { { "KEY", SORT_INDEX }, { "Key", SORT_INDEX }, { "index", SORT_INDEX },
		{ "title", SORT_NAME }, { "foo", SORT_END }, { nullptr, SORT_END } };
	for (const auto &c : names)
		EXPECT_EQ(sort_order_from_string(c.name), c.order) << (c.name ? c.name : "null");
	EXPECT_STREQ(sort_order_to_string(SORT_NAME), "name");
	EXPECT_EQ(sort_order_to_string(SORT_END), nullptr);

	const int list[] = { SORT_NAME, SORT_INDEX, SORT_END };
	struct sort_setting ss = { SORT_ACTIVITY, 0, list };
	sort_next_order(&ss);
	EXPECT_EQ(ss.order, SORT_NAME);
	sort_next_order(&ss);
	EXPECT_EQ(ss.order, SORT_INDEX);
	sort_next_order(&ss);
	EXPECT_EQ(ss.order, SORT_NAME);

	newSession("b");
	newSession("a");
	newSession("c");
	u_int n;
	struct sort_setting byName = { SORT_NAME, 0, nullptr };
	struct session **l = sort_get_sessions(&n, &byName);
	ASSERT_EQ(n, 3u);
	EXPECT_STREQ(l[0]->name, "a");
	struct sort_setting reversedOrder = { SORT_ORDER, 1, nullptr };
	l = sort_get_sessions(&n, &reversedOrder);
	EXPECT_STREQ(l[0]->name, "c");
	struct sort_setting byId = { SORT_INDEX, 0, nullptr };
	l = sort_get_sessions(&n, &byId);
	EXPECT_STREQ(l[0]->name, "b");
	EXPECT_STREQ(session_next_session(session_find("c"), &byName)->name, "a");
	EXPECT_STREQ(session_previous_session(session_find("a"), &byName)->name, "c");
}
