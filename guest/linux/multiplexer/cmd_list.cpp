// The listing commands for sessions, windows and panes: one line per object, a format
// expanded for it, filtered and sorted as asked.
#include <string>
#include <vector>

#include "guest/linux/multiplexer/format.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/sort.h"
#include "guest/linux/multiplexer/window.h"

#define LIST_SESSIONS_TEMPLATE                                                              \
	"#{session_name}: #{session_windows} windows (created #{t:session_created})"            \
	"#{?session_grouped, (group ,}#{session_group}#{?session_grouped,),}"                   \
	"#{?session_attached, (attached),}"
#define LIST_WINDOWS_TEMPLATE                                                               \
	"#{window_index}: #{window_name}#{window_raw_flags} (#{window_panes} panes) "           \
	"[#{window_width}x#{window_height}] [layout #{window_layout}] #{window_id}"              \
	"#{?window_active, (active),}"
#define LIST_WINDOWS_WITH_SESSION_TEMPLATE                                                  \
	"#{session_name}:#{window_index}: #{window_name}#{window_raw_flags} "                    \
	"(#{window_panes} panes) [#{window_width}x#{window_height}] "
#define LIST_PANES_TEMPLATE                                                                 \
	"#{pane_index}: [#{pane_width}x#{pane_height}#{?pane_floating_flag, "                   \
	"#{pane_x}#,#{pane_y}#,#{pane_z}}] [history #{history_size}/#{history_limit}, "         \
	"#{history_bytes} bytes] #{pane_id}#{?pane_active, (active),}#{?pane_dead, (dead),}"

/* -O and -r; -1 after reporting an unknown order. */
static int
cmd_list_sort(struct cmdq_item *item, struct args *args, struct sort_setting *ss)
{
	memset(ss, 0, sizeof *ss);
	ss->order = SORT_END;
	if (args_has(args, 'O')) {
		ss->order = sort_order_from_string(args_get(args, 'O'));
		if (ss->order == SORT_END) {
			cmdq_error(item, "invalid sort order");
			return -1;
		}
	}
	ss->reversed = args_has(args, 'r');
	return 0;
}

/* Prints one object's line unless the filter says no. */
static void
cmd_list_print(struct cmdq_item *item, struct args *args, u_int line, struct session *s,
    struct winlink *wl, struct window_pane *wp, const char *template_)
{
	struct format_tree *ft;
	const char *filter = args_get(args, 'f');
	char *expanded;
	int ok = 1;

	ft = format_create(cmdq_get_client(item), item, FORMAT_NONE, 0);
	format_add(ft, "line", "%u", line);
	format_defaults(ft, NULL, s, wl, wp);
	if (filter != NULL) {
		expanded = format_expand(ft, filter);
		ok = format_true(expanded);
		free(expanded);
	}
	if (ok) {
		expanded = format_expand(ft, template_);
		cmdq_print(item, "%s", expanded);
		free(expanded);
	}
	format_free(ft);
}

static enum cmd_retval
cmd_list_sessions_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct sort_setting ss;
	struct session **list;
	u_int n;

	if (cmd_list_sort(item, args, &ss) != 0)
		return CMD_RETURN_ERROR;
	list = sort_get_sessions(&n, &ss);
	std::vector<struct session *> copy(list, list + n);
	for (u_int i = 0; i < n; i++) {
		cmd_list_print(item, args, i, copy[i], copy[i]->curw, NULL,
		    args_has(args, 'F') ? args_get(args, 'F') : LIST_SESSIONS_TEMPLATE);
	}
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_list_windows_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct sort_setting ss;
	struct winlink **list;
	const char *template_;
	u_int n;

	if (cmd_list_sort(item, args, &ss) != 0)
		return CMD_RETURN_ERROR;
	if (args_has(args, 'a')) {
		template_ = LIST_WINDOWS_WITH_SESSION_TEMPLATE;
		list = sort_get_all_winlinks(&n, &ss);
	} else {
		template_ = LIST_WINDOWS_TEMPLATE;
		list = sort_get_winlinks(cmdq_get_target(item)->s, &n, &ss);
	}
	if (args_has(args, 'F'))
		template_ = args_get(args, 'F');
	std::vector<struct winlink *> copy(list, list + n);
	for (u_int i = 0; i < n; i++)
		cmd_list_print(item, args, i, copy[i]->session, copy[i], NULL, template_);
	return CMD_RETURN_NORMAL;
}

/* The panes of one winlink, each line with the scope's prefix in front of the template. */
static void
cmd_list_panes_window(struct cmdq_item *item, struct args *args, struct sort_setting *ss,
    struct winlink *wl, const char *prefix)
{
	struct window_pane **list;
	const char *given = args_get(args, 'F');
	std::string template_ = given != NULL ? given : std::string(prefix) + LIST_PANES_TEMPLATE;
	u_int n;

	list = sort_get_panes(wl->window, &n, ss);
	std::vector<struct window_pane *> copy(list, list + n);
	for (u_int i = 0; i < n; i++)
		cmd_list_print(item, args, i, wl->session, wl, copy[i], template_.c_str());
}

static enum cmd_retval
cmd_list_panes_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct cmd_find_state *target = cmdq_get_target(item);
	struct sort_setting ss;
	struct session *s;
	struct winlink *wl;

	if (cmd_list_sort(item, args, &ss) != 0)
		return CMD_RETURN_ERROR;
	if (args_has(args, 'a')) {
		RB_FOREACH(s, sessions, &sessions) {
			RB_FOREACH(wl, winlinks, &s->windows)
				cmd_list_panes_window(item, args, &ss, wl,
				    "#{session_name}:#{window_index}.");
		}
	} else if (args_has(args, 's')) {
		RB_FOREACH(wl, winlinks, &target->s->windows)
			cmd_list_panes_window(item, args, &ss, wl, "#{window_index}.");
	} else
		cmd_list_panes_window(item, args, &ss, target->wl, "");
	return CMD_RETURN_NORMAL;
}

const struct cmd_exec_entry cmd_list_exec_table[] = {
	{ "list-panes", cmd_list_panes_exec },
	{ "list-sessions", cmd_list_sessions_exec },
	{ "list-windows", cmd_list_windows_exec },
	{ NULL, NULL },
};
