// Window alerts: bells, activity and silence checked once per turn of the loop, with winlink
// marks, alert events and the actions that decide which winlinks act.
#include <gtest/gtest.h>

#include "TestSession.h"
#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"

namespace {

struct Alerts : TestSession {
	Alerts() : TestSession("al", 3)
	{
		for (const char *name : { "alert-bell", "alert-activity", "alert-silence" })
			listeners.push_back(events_add_listener(name, count, this));
	}
	~Alerts()
	{
		for (auto *l : listeners)
			events_remove_listener(l);
		options_set_number(global_w_options, "monitor-activity", 0);
		options_set_number(global_s_options, "bell-action", 1);
		session_destroy(s, 0, "test");
		cmdq_next(nullptr);
		event_loop(EVLOOP_NONBLOCK);
	}
	static void count(const char *name, struct event_payload *, void *data)
	{
		Alerts *a = (Alerts *)data;
		a->fired.push_back(name);
	}
	void pass()
	{
		event_loop(EVLOOP_NONBLOCK);
	}
	std::vector<struct event_listener *> listeners;
	std::vector<std::string> fired;
};

} // namespace

TEST(Alerts, BellsInOnePassAreCheckedOnce)
{
	Alerts a;
	a.pass();
	a.fired.clear();
	struct window *w = a.wl[1]->window;
	alerts_queue(w, WINDOW_BELL);
	alerts_queue(w, WINDOW_BELL);
	EXPECT_TRUE(a.fired.empty()); /* checked on the next turn, not at once */
	a.pass();
	EXPECT_EQ(a.fired, std::vector<std::string>{ "alert-bell" });
	EXPECT_TRUE(a.wl[1]->flags & WINLINK_BELL);
	EXPECT_EQ(w->flags & WINDOW_ALERTFLAGS, 0u);

	/* Selecting the winlink clears its marks. */
	session_select(a.s, 1);
	EXPECT_FALSE(a.wl[1]->flags & WINLINK_BELL);
}

TEST(Alerts, ActivityOnAMarkedWinlinkWaitsUntilItIsSelected)
{
	Alerts a;
	options_set_number(global_w_options, "monitor-activity", 1);
	a.pass();
	a.fired.clear();
	struct window *w = a.wl[2]->window;
	window_update_activity(w);
	a.pass();
	window_update_activity(w);
	a.pass();
	EXPECT_EQ(a.fired, std::vector<std::string>{ "alert-activity" });
	EXPECT_TRUE(a.wl[2]->flags & WINLINK_ACTIVITY);

	/* Off: the flag is set on the window but nothing is queued. */
	a.fired.clear();
	options_set_number(global_w_options, "monitor-activity", 0);
	window_update_activity(a.wl[1]->window);
	a.pass();
	EXPECT_TRUE(a.fired.empty());
	EXPECT_FALSE(a.wl[1]->flags & WINLINK_ACTIVITY);
}

TEST(Alerts, ActionsChooseTheWinlinksThatAct)
{
	Alerts a;
	struct {
		int action; /* none 0, any 1, current 2, other 3 */
		int index;
		bool fires;
	} cases[] = {
		{ 0, 1, false }, { 1, 0, true }, { 1, 1, true }, { 2, 0, true }, { 2, 1, false },
		{ 3, 0, false }, { 3, 1, true },
	};
	for (auto &c : cases) {
		a.pass();
		a.fired.clear();
		options_set_number(global_s_options, "bell-action", c.action);
		alerts_queue(a.wl[(size_t)c.index]->window, WINDOW_BELL);
		a.pass();
		EXPECT_EQ(!a.fired.empty(), c.fires) << "action " << c.action << " index " << c.index;
	}
}

TEST(Alerts, SilenceIsAnAlertWhenMonitored)
{
	Alerts a;
	struct window *w = a.wl[1]->window;
	a.pass();
	a.fired.clear();
	alerts_queue(w, WINDOW_SILENCE);
	a.pass();
	EXPECT_TRUE(a.fired.empty()); /* monitor-silence 0: off */

	options_set_number(w->options, "monitor-silence", 5);
	alerts_queue(w, WINDOW_SILENCE);
	/* Queuing re-armed the silence timer for the window's period. */
	EXPECT_TRUE(evtimer_pending(&w->alerts_timer, nullptr));
	a.pass();
	EXPECT_EQ(a.fired, std::vector<std::string>{ "alert-silence" });
	options_set_number(w->options, "monitor-silence", 0);
	alerts_queue(w, WINDOW_BELL);
	EXPECT_FALSE(evtimer_pending(&w->alerts_timer, nullptr));
	a.pass();
}
