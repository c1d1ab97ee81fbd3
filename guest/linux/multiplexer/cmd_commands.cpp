// The commands the server runs so far: sessions and clients (new-session, attach-session,
// detach-client, has-session, kill-session, kill-server), windows and panes
// (new-window, select-window, kill-window, split-window, select-pane, kill-pane, resize-pane,
// select-layout, next-layout) and keys (send-keys, send-prefix).
#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/input_keys.h"
#include "guest/linux/multiplexer/server.h"

/* Attaches a client to a session: it becomes the client's session and its terminal opens. */
static enum cmd_retval
cmd_attach_session1(struct cmdq_item *item, struct session *s, int dflag, int xflag,
    int rflag)
{
	struct client *c = cmdq_get_client(item), *c_loop;
	char *cause;

	if (c == NULL)
		return CMD_RETURN_NORMAL;
	if (server_client_check_nested(c)) {
		cmdq_error(item, "sessions should be nested with care, unset $VUZI to force");
		return CMD_RETURN_ERROR;
	}
	if (rflag)
		c->flags |= CLIENT_READONLY;

	if (dflag || xflag) {
		TAILQ_FOREACH(c_loop, &clients, entry) {
			if (c_loop->session != s || c == c_loop)
				continue;
			server_client_detach(c_loop, xflag ? MSG_DETACHKILL : MSG_DETACH);
		}
	}

	if (c->session != NULL) {
		server_client_set_session(c, s);
		return CMD_RETURN_NORMAL;
	}
	if (server_client_open(c, &cause) != 0) {
		cmdq_error(item, "open terminal failed: %s", cause);
		free(cause);
		return CMD_RETURN_ERROR;
	}
	c->flags |= CLIENT_ATTACHED;
	server_client_set_session(c, s);
	/* A control client has no terminal to draw on and is never told it is ready. */
	if (~c->flags & CLIENT_CONTROL) {
		if (c->tty.flags & TTY_STARTED)
			c->tty.flags &= ~TTY_STARTED;
		tty_start_tty(&c->tty);
		proc_send(c->peer, MSG_READY, -1, NULL, 0);
	}
	recalculate_sizes();
	server_redraw_client(c);
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_attach_session_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct cmd_find_state fs;

	if (RB_EMPTY(&sessions)) {
		cmdq_error(item, "no sessions");
		return CMD_RETURN_ERROR;
	}
	/* Without a target, the best session, preferring one no client is attached to. */
	if (cmd_find_target(&fs, item, args_get(args, 't'), CMD_FIND_SESSION,
	    CMD_FIND_PREFER_UNATTACHED) != 0)
		return CMD_RETURN_ERROR;
	if (fs.s == NULL) {
		cmdq_error(item, "no sessions");
		return CMD_RETURN_ERROR;
	}
	return cmd_attach_session1(item, fs.s, args_has(args, 'd'), args_has(args, 'x'),
	    args_has(args, 'r'));
}

static enum cmd_retval
cmd_new_session_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct client *c = cmdq_get_client(item);
	struct session *s, *as;
	struct environ *env;
	struct options *oo;
	struct termios tio, *tiop;
	struct spawn_context sc;
	const char *newname, *errstr, *cwd;
	char *cause = NULL, *name = NULL;
	u_int sx, sy, dsx, dsy;
	int detached, already_attached, is_control = 0;
	struct winlink *wl;

	if (args_has(args, 't') && (args_count(args) != 0 || args_has(args, 'n'))) {
		cmdq_error(item, "command or window name given with target");
		return CMD_RETURN_ERROR;
	}

	newname = args_get(args, 's');
	if (newname != NULL) {
		name = name_clean(newname, 0);
		if (name == NULL || !name_valid(name)) {
			cmdq_error(item, "invalid session: %s", newname);
			free(name);
			return CMD_RETURN_ERROR;
		}
		if ((as = session_find(name)) != NULL) {
			if (args_has(args, 'A')) {
				free(name);
				return cmd_attach_session1(item, as, args_has(args, 'D'),
				    args_has(args, 'X'), 0);
			}
			cmdq_error(item, "duplicate session: %s", name);
			free(name);
			return CMD_RETURN_ERROR;
		}
	}

	detached = args_has(args, 'd');
	if (c == NULL)
		detached = 1;
	else if (c->flags & CLIENT_CONTROL)
		is_control = 1;

	already_attached = (c != NULL && c->session != NULL);
	if (!detached && !already_attached && c != NULL && server_client_check_nested(c)) {
		cmdq_error(item, "sessions should be nested with care, unset $VUZI to force");
		free(name);
		return CMD_RETURN_ERROR;
	}

	if (args_has(args, 'c'))
		cwd = args_get(args, 'c');
	else
		cwd = server_client_get_cwd(c, NULL);

	/*
	 * A client attaching needs its terminal; the control characters of its terminal go to
	 * the new panes. Reading them can fail (the terminal went away): that fails the command,
	 * not the server.
	 */
	if (!detached && !already_attached && !is_control) {
		if (server_client_open(c, &cause) != 0) {
			cmdq_error(item, "open terminal failed: %s", cause);
			free(cause);
			free(name);
			return CMD_RETURN_ERROR;
		}
	}
	if (!detached && !is_control && c != NULL && c->fd != -1) {
		if (tcgetattr(c->fd, &tio) != 0) {
			cmdq_error(item, "tcgetattr failed: %s", strerror(errno));
			free(name);
			return CMD_RETURN_ERROR;
		}
		tiop = &tio;
	} else
		tiop = NULL;

	/* The size of the first window. */
	oo = options_create(global_s_options);
	if (args_has(args, 'x') || args_has(args, 'y')) {
		sscanf(options_get_string(global_s_options, "default-size"), "%ux%u", &dsx, &dsy);
		sx = dsx;
		sy = dsy;
		if (args_has(args, 'x') && strcmp(args_get(args, 'x'), "-") != 0) {
			sx = (u_int)strtonum(args_get(args, 'x'), 1, USHRT_MAX, &errstr);
			if (errstr != NULL) {
				cmdq_error(item, "width %s", errstr);
				options_free(oo);
				free(name);
				return CMD_RETURN_ERROR;
			}
		}
		if (args_has(args, 'y') && strcmp(args_get(args, 'y'), "-") != 0) {
			sy = (u_int)strtonum(args_get(args, 'y'), 1, USHRT_MAX, &errstr);
			if (errstr != NULL) {
				cmdq_error(item, "height %s", errstr);
				options_free(oo);
				free(name);
				return CMD_RETURN_ERROR;
			}
		}
		options_set_string(oo, "default-size", 0, "%ux%u", sx, sy);
	}

	env = environ_create();
	if (c != NULL && !args_has(args, 'E'))
		environ_update(global_s_options, c->environ, env);
	s = session_create(NULL, name, cwd, env, oo, tiop);
	free(name);

	memset(&sc, 0, sizeof sc);
	sc.item = item;
	sc.s = s;
	if (!detached)
		sc.tc = c;
	sc.name = args_get(args, 'n');
	args_to_vector(args, &sc.argc, &sc.argv);
	sc.idx = -1;
	sc.cwd = args_get(args, 'c');
	sc.flags = 0;

	if ((wl = spawn_window(&sc, &cause)) == NULL) {
		session_destroy(s, 0, __func__);
		cmdq_error(item, "create window failed: %s", cause);
		free(cause);
		cmd_free_argv(sc.argc, sc.argv);
		return CMD_RETURN_ERROR;
	}
	cmd_free_argv(sc.argc, sc.argv);

	if (!detached) {
		if (!already_attached) {
			c->flags |= CLIENT_ATTACHED;
			if (!is_control)
				proc_send(c->peer, MSG_READY, -1, NULL, 0);
		}
		server_client_set_session(c, s);
		if (!is_control)
			tty_start_tty(&c->tty);
		server_redraw_client(c);
	}
	recalculate_sizes();
	server_update_socket();

	struct event_payload *payload = event_payload_create();
	struct cmd_find_state fs;
	event_payload_set_session(payload, "session", s);
	event_payload_set_string(payload, "session_name", "%s", s->name);
	cmd_find_from_session(&fs, s, 0);
	event_payload_set_target(payload, &fs);
	events_fire("session-created", payload);
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_detach_client_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct client *tc = cmdq_get_target_client(item), *loop;
	enum msgtype msgtype;

	if (tc == NULL || tc->session == NULL) {
		cmdq_error(item, "no client");
		return CMD_RETURN_ERROR;
	}
	msgtype = args_has(args, 'P') ? MSG_DETACHKILL : MSG_DETACH;
	if (args_has(args, 'a')) {
		TAILQ_FOREACH(loop, &clients, entry) {
			if (loop->session != NULL && loop != tc)
				server_client_detach(loop, msgtype);
		}
		return CMD_RETURN_NORMAL;
	}
	server_client_detach(tc, msgtype);
	/* The detached client's queue ends here. */
	return CMD_RETURN_STOP;
}

static enum cmd_retval
cmd_has_session_exec(struct cmd *, struct cmdq_item *)
{
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_kill_server_exec(struct cmd *, struct cmdq_item *)
{
	kill(getpid(), SIGTERM);
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_kill_session_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct session *s = cmdq_get_target(item)->s, *sloop, *stmp;

	if (args_has(args, 'a')) {
		RB_FOREACH_SAFE(sloop, sessions, &sessions, stmp) {
			if (sloop != s) {
				server_destroy_session(sloop);
				session_destroy(sloop, 1, __func__);
			}
		}
	} else {
		server_destroy_session(s);
		session_destroy(s, 1, __func__);
	}
	recalculate_sizes();
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_new_window_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct cmd_find_state *target = cmdq_get_target(item);
	struct spawn_context sc;
	struct winlink *new_wl;
	char *cause = NULL;

	memset(&sc, 0, sizeof sc);
	sc.item = item;
	sc.s = target->s;
	sc.tc = cmdq_get_client(item);
	sc.name = args_get(args, 'n');
	args_to_vector(args, &sc.argc, &sc.argv);
	sc.idx = target->wl != NULL && args_has(args, 't') ? target->idx : -1;
	if (args_has(args, 't') && target->wl == NULL)
		sc.idx = target->idx;
	sc.cwd = args_get(args, 'c');
	sc.flags = 0;
	if (args_has(args, 'd'))
		sc.flags |= SPAWN_DETACHED;
	if (args_has(args, 'k'))
		sc.flags |= SPAWN_KILL;

	if ((new_wl = spawn_window(&sc, &cause)) == NULL) {
		cmdq_error(item, "create window failed: %s", cause);
		free(cause);
		cmd_free_argv(sc.argc, sc.argv);
		return CMD_RETURN_ERROR;
	}
	cmd_free_argv(sc.argc, sc.argv);
	server_redraw_session(target->s);
	recalculate_sizes();
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_select_window_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct cmd_find_state *target = cmdq_get_target(item);
	struct session *s = target->s;
	int r = 0;

	if (args_has(args, 'n'))
		r = session_next(s, 0);
	else if (args_has(args, 'p'))
		r = session_previous(s, 0);
	else if (args_has(args, 'l'))
		r = session_last(s);
	else
		r = session_set_current(s, target->wl);
	if (r == -1) {
		cmdq_error(item, "no window");
		return CMD_RETURN_ERROR;
	}
	server_redraw_session(s);
	recalculate_sizes();
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_kill_window_exec(struct cmd *, struct cmdq_item *item)
{
	struct cmd_find_state *target = cmdq_get_target(item);

	server_kill_window(target->wl->window, 1);
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_split_window_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct cmd_find_state *target = cmdq_get_target(item);
	struct spawn_context sc;
	struct window *w = target->wl->window;
	struct window_pane *wp = target->wp, *new_wp;
	enum layout_type type;
	struct layout_cell *lc;
	int size, flags;
	u_int curval;
	char *cause = NULL;

	type = args_has(args, 'h') ? LAYOUT_LEFTRIGHT : LAYOUT_TOPBOTTOM;
	if (type == LAYOUT_LEFTRIGHT)
		curval = args_has(args, 'f') ? w->sx : wp->sx;
	else
		curval = args_has(args, 'f') ? w->sy : wp->sy;

	size = -1;
	if (args_has(args, 'l')) {
		size = (int)args_percentage(args, 'l', 0, INT_MAX, curval, &cause);
		if (cause != NULL) {
			cmdq_error(item, "size %s", cause);
			free(cause);
			return CMD_RETURN_ERROR;
		}
	}

	window_push_zoom(w, 1, args_has(args, 'Z'));
	flags = 0;
	if (args_has(args, 'b'))
		flags |= SPAWN_BEFORE;
	if (args_has(args, 'f'))
		flags |= SPAWN_FULLSIZE;
	if (args_has(args, 'd'))
		flags |= SPAWN_DETACHED;

	lc = layout_split_cell(w, wp, type, size, flags);
	if (lc == NULL) {
		cmdq_error(item, "no space for new pane");
		window_pop_zoom(w);
		return CMD_RETURN_ERROR;
	}

	memset(&sc, 0, sizeof sc);
	sc.item = item;
	sc.s = target->s;
	sc.wl = target->wl;
	sc.wp0 = wp;
	sc.lc = lc;
	sc.tc = cmdq_get_client(item);
	args_to_vector(args, &sc.argc, &sc.argv);
	sc.idx = -1;
	sc.cwd = args_get(args, 'c');
	sc.flags = flags;

	if ((new_wp = spawn_pane(&sc, &cause)) == NULL) {
		layout_remove_cell(lc, &w->layout_root);
		layout_place_cells(w);
		layout_apply_to_panes(w, NULL);
		cmdq_error(item, "create pane failed: %s", cause);
		free(cause);
		cmd_free_argv(sc.argc, sc.argv);
		window_pop_zoom(w);
		return CMD_RETURN_ERROR;
	}
	cmd_free_argv(sc.argc, sc.argv);
	layout_place_cells(w);
	layout_apply_to_panes(w, NULL);
	window_pop_zoom(w);
	server_redraw_window(w);
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_select_pane_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct cmd_find_state *target = cmdq_get_target(item);
	struct window *w = target->wl->window;
	struct window_pane *wp = target->wp;

	if (args_has(args, 'l')) {
		wp = TAILQ_FIRST(&w->last_panes);
		if (wp == NULL) {
			cmdq_error(item, "no last pane");
			return CMD_RETURN_ERROR;
		}
	}
	if (wp == w->active)
		return CMD_RETURN_NORMAL;
	window_pane_raise(w, wp);
	if (window_set_active_pane(w, wp, 1))
		server_redraw_window(w);
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_kill_pane_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct cmd_find_state *target = cmdq_get_target(item);
	struct window_pane *wp = target->wp, *loopwp, *tmpwp;
	struct window *w = target->wl->window;

	if (args_has(args, 'a')) {
		server_unzoom_window(w);
		TAILQ_FOREACH_SAFE(loopwp, &w->panes, entry, tmpwp) {
			if (loopwp == wp)
				continue;
			layout_detach_pane(w, loopwp);
			window_remove_pane(w, loopwp);
		}
		server_redraw_window(w);
		return CMD_RETURN_NORMAL;
	}
	server_kill_pane(wp);
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_resize_pane_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct cmd_find_state *target = cmdq_get_target(item);
	struct window_pane *wp = target->wp;
	struct window *w = target->wl->window;
	char *cause = NULL;
	int size;

	if (args_has(args, 'Z')) {
		if (w->flags & WINDOW_ZOOMED)
			window_unzoom(w, 1);
		else
			window_zoom(wp);
		server_redraw_window(w);
		return CMD_RETURN_NORMAL;
	}
	server_unzoom_window(w);
	if (args_has(args, 'x')) {
		size = (int)args_percentage(args, 'x', 0, INT_MAX, w->sx, &cause);
		if (cause != NULL) {
			cmdq_error(item, "width %s", cause);
			free(cause);
			return CMD_RETURN_ERROR;
		}
		layout_size_pane(w, wp, LAYOUT_LEFTRIGHT, size);
	}
	if (args_has(args, 'y')) {
		size = (int)args_percentage(args, 'y', 0, INT_MAX, w->sy, &cause);
		if (cause != NULL) {
			cmdq_error(item, "height %s", cause);
			free(cause);
			return CMD_RETURN_ERROR;
		}
		layout_size_pane(w, wp, LAYOUT_TOPBOTTOM, size);
	}
	server_redraw_window(w);
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_select_layout_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct cmd_find_state *target = cmdq_get_target(item);
	struct window *w = target->wl->window;
	const char *layoutname;
	char *oldlayout, *cause = NULL;
	int previous;

	server_unzoom_window(w);
	oldlayout = layout_to_string(w, w->layout_root, 1);

	if (args_has(args, 'E')) {
		layout_even_out(w, target->wp);
		goto changed;
	}
	if (args_has(args, 'o')) {
		if (w->old_layout == NULL) {
			free(oldlayout);
			return CMD_RETURN_NORMAL;
		}
		if (layout_parse(w, w->old_layout, &cause) == -1) {
			cmdq_error(item, "%s: %s", cause, w->old_layout);
			free(cause);
			free(oldlayout);
			return CMD_RETURN_ERROR;
		}
		goto changed;
	}
	previous = args_has(args, 'p');
	if (args_has(self ? args : NULL, 'n') || previous || args_count(args) == 0) {
		if (previous)
			layout_set_previous(w);
		else if (args_has(args, 'n') || args_count(args) == 0)
			layout_set_next(w);
		goto changed;
	}
	layoutname = args_string(args, 0);
	if (layout_set_lookup(layoutname) != -1) {
		layout_set_select(w, (u_int)layout_set_lookup(layoutname));
		goto changed;
	}
	if (layout_parse(w, layoutname, &cause) == -1) {
		cmdq_error(item, "%s: %s", cause, layoutname);
		free(cause);
		free(oldlayout);
		return CMD_RETURN_ERROR;
	}

changed:
	free(w->old_layout);
	w->old_layout = oldlayout;
	recalculate_sizes();
	server_redraw_window(w);
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_next_layout_exec(struct cmd *self, struct cmdq_item *item)
{
	struct cmd_find_state *target = cmdq_get_target(item);
	struct window *w = target->wl->window;

	if (strcmp(cmd_get_entry(self)->name, "previous-layout") == 0)
		layout_set_previous(w);
	else
		layout_set_next(w);
	server_redraw_window(w);
	return CMD_RETURN_NORMAL;
}

static void
cmd_send_keys_bytes(struct window_pane *wp, const char *s, size_t len)
{
	if (wp->event != NULL && wp->fd != -1)
		bufferevent_write(wp->event, s, len);
}

static enum cmd_retval
cmd_send_keys_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct cmd_find_state *target = cmdq_get_target(item);
	struct window_pane *wp = target->wp;
	const char *s;
	key_code key;
	u_int i;

	if (wp == NULL)
		return CMD_RETURN_ERROR;
	if (args_has(args, 'X')) {
		struct window_mode_entry *wme = TAILQ_FIRST(&wp->modes);
		if (wme == NULL || wme->mode->command == NULL) {
			cmdq_error(item, "not in a mode");
			return CMD_RETURN_ERROR;
		}
		if (args_has(args, 'N')) {
			char *cause;
			long long n = args_strtonum(args, 'N', 1, UINT_MAX, &cause);
			if (cause != NULL) {
				cmdq_error(item, "repeat count %s", cause);
				free(cause);
				return CMD_RETURN_ERROR;
			}
			wme->prefix = (u_int)n;
		}
		wme->mode->command(wme, cmdq_get_client(item), target->s, target->wl, args,
		    NULL);
		return CMD_RETURN_NORMAL;
	}
	for (i = 0; i < args_count(args); i++) {
		s = args_string(args, i);
		if (!args_has(args, 'l')) {
			key = key_string_lookup_string(s);
			if (key != KEYC_NONE && key != KEYC_UNKNOWN) {
				std::string bytes;
				input_key_bytes(wp->screen, key, bytes);
				if (!bytes.empty()) {
					cmd_send_keys_bytes(wp, bytes.data(), bytes.size());
					continue;
				}
			}
		}
		cmd_send_keys_bytes(wp, s, strlen(s));
	}
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_send_prefix_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct cmd_find_state *target = cmdq_get_target(item);
	key_code key;

	if (args_has(args, '2'))
		key = (key_code)options_get_number(target->s->options, "prefix2");
	else
		key = (key_code)options_get_number(target->s->options, "prefix");
	std::string bytes;
	input_key_bytes(target->wp->screen, key, bytes);
	if (!bytes.empty())
		cmd_send_keys_bytes(target->wp, bytes.data(), bytes.size());
	return CMD_RETURN_NORMAL;
}

/* The commands built so far, by name; the command table looks their routines up here. */
const struct cmd_exec_entry cmd_exec_table[] = {
	{ "attach-session", cmd_attach_session_exec },
	{ "detach-client", cmd_detach_client_exec },
	{ "has-session", cmd_has_session_exec },
	{ "kill-pane", cmd_kill_pane_exec },
	{ "kill-server", cmd_kill_server_exec },
	{ "kill-session", cmd_kill_session_exec },
	{ "kill-window", cmd_kill_window_exec },
	{ "new-session", cmd_new_session_exec },
	{ "new-window", cmd_new_window_exec },
	{ "next-layout", cmd_next_layout_exec },
	{ "previous-layout", cmd_next_layout_exec },
	{ "resize-pane", cmd_resize_pane_exec },
	{ "select-layout", cmd_select_layout_exec },
	{ "select-pane", cmd_select_pane_exec },
	{ "select-window", cmd_select_window_exec },
	{ "send-keys", cmd_send_keys_exec },
	{ "send-prefix", cmd_send_prefix_exec },
	{ "split-window", cmd_split_window_exec },
	{ NULL, NULL },
};
