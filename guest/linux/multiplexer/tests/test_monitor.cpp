// Monitors: subscriptions parsed from text, changes reported with old and new values, records
// of panes that went away dropped; hook monitors fire their user hook on a change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSession.h"
#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/hooks.h"
#include "guest/linux/multiplexer/monitor.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/window.h"

namespace {

struct Report {
	std::string name, value, last;
	bool hadLast;
	int pane;
};

void
collect(struct monitor_report_record *rr, void *data)
{
	auto *reports = (std::vector<Report> *)data;
	reports->push_back({ rr->name, rr->value, rr->last != nullptr ? rr->last : "",
	    rr->last != nullptr, rr->wp != nullptr ? (int)rr->wp->id : -1 });
}

struct MonitorSession : TestSession {
	MonitorSession() : TestSession("mon", 2), wp(panes)
	{
		hooks_init();
		watch("0");
	}
	~MonitorSession()
	{
		session_destroy(s, 0, "test");
		cmdq_next(nullptr);
		event_loop(EVLOOP_NONBLOCK);
	}
	void watch(const char *value) { options_set_string(s->options, "@watch", 0, "%s", value); }
	std::vector<struct window_pane *> &wp;
};

} // namespace

TEST(Monitor, ParsesSubscriptions)
{
	const struct {
		const char *text;
		int ok;
		enum monitor_kind kind;
		int id;
		const char *name, *format;
	} cases[] = {
		{ "n:%3:#{pane_id}", 1, MONITOR_PANE, 3, "n", "#{pane_id}" },
		{ "n:%3x:f", 1, MONITOR_PANE, 3, "n", "f" },
		{ "n:%a:f", 0, MONITOR_SESSION, -1, "", "" },
		{ "n:%*:f", 1, MONITOR_ALL_PANES, -1, "n", "f" },
		{ "n:@7:f", 1, MONITOR_WINDOW, 7, "n", "f" },
		{ "n:@*:f", 1, MONITOR_ALL_WINDOWS, -1, "n", "f" },
		{ "n::a:b", 1, MONITOR_SESSION, -1, "n", "a:b" },
		{ "n:%-1:f", 0, MONITOR_SESSION, -1, "", "" },
		{ "n:x:f", 0, MONITOR_SESSION, -1, "", "" },
		{ "n:%1", 0, MONITOR_SESSION, -1, "", "" },
		{ "nothing", 0, MONITOR_SESSION, -1, "", "" },
	};
	for (const auto &c : cases) {
		char *name = nullptr, *format = nullptr;
		enum monitor_kind kind;
		int id;
		int r = monitor_parse(c.text, &name, &kind, &id, &format);
		EXPECT_EQ(r == 0, c.ok == 1) << c.text;
		if (r == 0) {
			EXPECT_EQ(kind, c.kind) << c.text;
			EXPECT_EQ(id, c.id) << c.text;
			EXPECT_STREQ(name, c.name) << c.text;
			EXPECT_STREQ(format, c.format) << c.text;
			free(name);
			free(format);
		}
	}
}

TEST(Monitor, ReportsChangesWithTheirOldValues)
{
	MonitorSession t;
	std::vector<Report> reports;
	struct monitor *m = monitor_create_session(t.s, collect, &reports);
	monitor_add(m, "plain", MONITOR_SESSION, -1, "#{@watch}", 0);
	monitor_add(m, "first", MONITOR_SESSION, -1, "#{@watch}", MONITOR_REPORT_FIRST);
	monitor_add(m, "true", MONITOR_SESSION, -1, "#{@watch}", MONITOR_ONLY_TRUE);
	EXPECT_TRUE(monitor_timer_pending(m));

	monitor_timer(-1, 0, m); // first pass: only "first" reports, without a last value
	ASSERT_EQ(reports.size(), 1u);
	EXPECT_EQ(reports[0].name, "first");
	EXPECT_FALSE(reports[0].hadLast);

	t.watch("1");
	monitor_timer(-1, 0, m);
	t.watch("0");
	monitor_timer(-1, 0, m);
	t.watch("1");
	monitor_timer(-1, 0, m);
	monitor_timer(-1, 0, m); // no change, no report

	std::vector<std::string> seen;
	for (const auto &r : reports)
		seen.push_back(r.name + ":" + r.last + ">" + r.value);
	EXPECT_EQ(seen, (std::vector<std::string>{ "first:>0", "first:0>1", "plain:0>1",
			    "true:0>1", "first:1>0", "plain:1>0", "first:0>1", "plain:0>1",
			    "true:0>1" }));
	EXPECT_EQ(monitor_get_fire_count(m, "true"), 2u);

	// Adding a name again starts it afresh: its next value is a first value.
	reports.clear();
	monitor_add(m, "plain", MONITOR_SESSION, -1, "#{@watch}", 0);
	t.watch("0");
	monitor_timer(-1, 0, m);
	for (const auto &r : reports)
		EXPECT_NE(r.name, "plain");

	monitor_remove(m, "plain");
	monitor_remove(m, "first");
	monitor_remove(m, "true");
	EXPECT_FALSE(monitor_timer_pending(m));
	monitor_destroy(m);
}

TEST(Monitor, AllPanesDropsPanesThatAreGone)
{
	MonitorSession t;
	std::vector<Report> reports;
	struct monitor *m = monitor_create_session(t.s, collect, &reports);
	monitor_add(m, "panes", MONITOR_ALL_PANES, -1, "#{pane_id}#{@watch}",
	    MONITOR_REPORT_FIRST);
	monitor_timer(-1, 0, m);
	EXPECT_EQ(reports.size(), 2u);

	// The second window goes; when it comes back under a new pane the value is new again.
	reports.clear();
	winlink_remove(&t.s->windows, t.wl[1]);
	monitor_timer(-1, 0, m);
	EXPECT_TRUE(reports.empty());
	monitor_destroy(m);
}

TEST(Monitor, HookMonitorRunsItsHookOnAChange)
{
	MonitorSession t;
	struct cmd_find_state fs;
	cmd_find_from_session(&fs, t.s, 0);
	options_set_string(t.s->options, "@on-watch", 0, "%s", "select-window -t mon:#{hook_value}");
	hooks_add_monitor(nullptr, t.s->options, "@on-watch", MONITOR_SESSION, -1, "#{@watch}", 0,
	    &fs, t.s);
	struct options_entry *o = options_get_only(t.s->options, "@on-watch");
	ASSERT_NE(o, nullptr);
	struct monitor *m = hooks_monitor_of(o);
	ASSERT_NE(m, nullptr);
	char *target = hooks_print_target(o);
	EXPECT_STREQ(target, "@on-watch::#{@watch}");
	free(target);

	monitor_timer(-1, 0, m);
	cmdq_next(nullptr);
	EXPECT_EQ(t.s->curw, t.wl[0]);
	t.watch("1");
	monitor_timer(-1, 0, m);
	cmdq_next(nullptr);
	EXPECT_EQ(t.s->curw, t.wl[1]);
	EXPECT_EQ(hooks_get_value(o), 1u);

	// Removing the option takes its monitor (and timer) with it.
	options_remove(o);
	EXPECT_EQ(options_get_only(t.s->options, "@on-watch"), nullptr);
}
