// The server's clients: records, identification, the messages they send, their keys, and the
// checks made for every client on each pass of the server loop.
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "guest/linux/multiplexer/control.h"
#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/input_keys.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/tty_term.h"

static void server_client_dispatch(struct imsg *, void *);
static void server_client_dispatch_command(struct client *, struct imsg *);
static int server_client_dispatch_identify(struct client *, struct imsg *);

/* Paste markers older than this stop marking keys as pasted (a lost end marker). */
#define CLIENT_PASTE_LIMIT_SECONDS 5

static void
server_client_repeat_timer(int, short, void *data)
{
	struct client *c = (struct client *)data;

	if (c->flags & CLIENT_REPEAT) {
		server_client_set_key_table(c, NULL);
		c->flags &= ~CLIENT_REPEAT;
		server_status_client(c);
	}
}

static void
server_client_exit_timer(int, short, void *data)
{
	struct client *c = (struct client *)data;

	if (c->flags & (CLIENT_SUSPENDED | CLIENT_DEAD))
		return;
	if (c->flags & CLIENT_EXITED) {
		log_debug("%s: %s took too long to exit", __func__, c->name);
		server_client_lost(c);
		return;
	}
	if (c->flags & CLIENT_EXIT) {
		log_debug("%s: %s took too long to flush", __func__, c->name);
		server_client_check_exit(c, 1);
	}
}

struct client *
server_client_create(int fd)
{
	struct client *c;

	fd_set_blocking(fd, 0);

	c = (struct client *)xcalloc(1, sizeof *c);
	c->references = 1;
	c->peer = proc_add_peer(server_proc, fd, server_client_dispatch, c);

	if (gettimeofday(&c->creation_time, NULL) != 0)
		fatal("gettimeofday failed");
	memcpy(&c->activity_time, &c->creation_time, sizeof c->activity_time);

	c->environ = environ_create();
	c->fd = -1;
	c->out_fd = -1;
	c->queue = cmdq_new();

	c->tty.sx = 80;
	c->tty.sy = 24;
	c->tty.fd = -1;

	c->flags |= CLIENT_FOCUSED;
	c->keytable = key_bindings_get_table("root", 1);
	c->keytable->references++;

	evtimer_set(&c->repeat_timer, server_client_repeat_timer, c);
	evtimer_set(&c->exit_timer, server_client_exit_timer, c);

	TAILQ_INSERT_TAIL(&clients, c, entry);
	log_debug("new client %p", c);
	return c;
}

int
server_client_open(struct client *c, char **cause)
{
	if (c->flags & CLIENT_CONTROL)
		return 0;

	if (c->ttyname != NULL && strcmp(c->ttyname, "/dev/tty") == 0) {
		xasprintf(cause, "can't use %s", c->ttyname);
		return -1;
	}
	if (!(c->flags & CLIENT_TERMINAL)) {
		*cause = xstrdup("not a terminal");
		return -1;
	}
	if (tty_open(&c->tty, cause) != 0)
		return -1;
	return 0;
}

u_int
server_client_how_many(void)
{
	struct client *c;
	u_int n = 0;

	TAILQ_FOREACH(c, &clients, entry) {
		if (c->session != NULL && (~c->flags & CLIENT_UNATTACHEDFLAGS))
			n++;
	}
	return n;
}

void
server_client_lost(struct client *c)
{
	c->flags |= CLIENT_DEAD;

	TAILQ_REMOVE(&clients, c, entry);
	log_debug("lost client %p", c);

	/* Its waits end and its queue runs one last time so waiting items end. */
	cmd_wait_for_flush_client(c);
	cmdq_next(c);

	if (c->flags & CLIENT_ATTACHED) {
		log_debug("lost attached client %p", c);
		struct event_payload *payload = event_payload_create();
		event_payload_set_client(payload, "client", c);
		events_fire("client-detached", payload);
	}

	if (c->flags & CLIENT_TERMINAL)
		tty_free(&c->tty);
	control_stop(c);

	free(c->ttyname);
	free(c->term_name);
	free(c->term_type);
	tty_term_free_entries(c->term_caps, c->term_ncaps);
	c->term_caps = NULL;
	c->term_ncaps = 0;
	format_free_client_jobs(c);
	free(c->term_description);
	free(c->exit_session);
	free(c->exit_message);
	free(c->title);
	free((void *)c->cwd);

	if (event_initialized(&c->repeat_timer))
		evtimer_del(&c->repeat_timer);
	if (event_initialized(&c->exit_timer))
		evtimer_del(&c->exit_timer);
	if (event_initialized(&c->cycle_timer))
		evtimer_del(&c->cycle_timer);

	key_bindings_unref_table(c->keytable);
	c->keytable = NULL;

	environ_free(c->environ);
	c->environ = NULL;
	file_free_streams(c);

	proc_remove_peer(c->peer);
	c->peer = NULL;

	if (c->out_fd != -1)
		close(c->out_fd);
	if (c->fd != -1) {
		close(c->fd);
		c->fd = -1;
	}

	c->session = NULL;
	server_client_unref(c);

	server_add_accept(0);
	recalculate_sizes();
	server_check_unattached();
	server_update_socket();
}

static void
server_client_free(int, short, void *arg)
{
	struct client *c = (struct client *)arg;

	log_debug("free client %p (%d references)", c, c->references);
	cmdq_free(c->queue);
	if (c->references == 0) {
		free((void *)c->name);
		free(c);
	}
}

void
server_client_unref(struct client *c)
{
	log_debug("unref client %p (%d references)", c, c->references);
	c->references--;
	if (c->references == 0)
		event_once(-1, EV_TIMEOUT, server_client_free, c, NULL);
}

void
server_client_set_session(struct client *c, struct session *s)
{
	struct session *old = c->session;

	if (s != NULL && c->session != NULL && c->session != s)
		c->last_session = c->session;
	else if (s == NULL)
		c->last_session = NULL;
	c->session = s;
	c->flags |= CLIENT_FOCUSED;

	if (s != NULL) {
		if (s->curw != NULL)
			s->curw->window->latest = c;
		recalculate_sizes();
		session_update_activity(s, NULL);
		gettimeofday(&s->last_attached_time, NULL);
		if (s->curw != NULL)
			s->curw->flags &= ~WINLINK_ALERTFLAGS;

		struct event_payload *payload = event_payload_create();
		event_payload_set_client(payload, "client", c);
		event_payload_set_session(payload, "session", s);
		event_payload_set_session(payload, "new_session", s);
		if (old != NULL)
			event_payload_set_session(payload, "old_session", old);
		events_fire("client-session-changed", payload);
		server_redraw_client(c);
	}

	server_check_unattached();
	server_update_socket();
}

void
server_client_detach(struct client *c, enum msgtype msgtype)
{
	struct session *s = c->session;

	if (s == NULL || (c->flags & (CLIENT_EXIT | CLIENT_DEAD)))
		return;
	c->flags |= CLIENT_EXIT;
	c->exit_type = CLIENT_EXIT_DETACH;
	c->exit_msgtype = msgtype;
	free(c->exit_session);
	c->exit_session = xstrdup(s->name);
}

void
server_client_exec(struct client *c, const char *cmd)
{
	struct session *s = c->session;
	char *msg;
	const char *shell;
	size_t cmdsize, shellsize;

	if (*cmd == '\0')
		return;
	cmdsize = strlen(cmd) + 1;

	if (s != NULL)
		shell = options_get_string(s->options, "default-shell");
	else
		shell = options_get_string(global_s_options, "default-shell");
	if (!shell_is_usable(shell))
		shell = "/bin/sh";
	shellsize = strlen(shell) + 1;

	msg = (char *)xmalloc(cmdsize + shellsize);
	memcpy(msg, cmd, cmdsize);
	memcpy(msg + cmdsize, shell, shellsize);

	proc_send(c->peer, MSG_EXEC, -1, msg, cmdsize + shellsize);
	free(msg);
}

void
server_client_check_exit(struct client *c, int force)
{
	struct timeval tv = { 10, 0 };
	const char *name = c->exit_session;
	char *data;
	size_t size, msize;

	if (!(c->flags & CLIENT_EXIT) || (c->flags & (CLIENT_EXITED | CLIENT_DEAD)))
		return;

	if (c->flags & CLIENT_CONTROL) {
		/* Output already queued for a control client goes first, unless forced. */
		if (force)
			control_discard_all(c);
		else {
			control_discard(c);
			if (!control_all_done(c))
				return;
		}
	}
	if (!force && file_write_left(c)) {
		if (!evtimer_pending(&c->exit_timer, NULL))
			evtimer_add(&c->exit_timer, &tv);
		return;
	}

	c->flags |= CLIENT_EXITED;
	evtimer_del(&c->exit_timer);
	evtimer_add(&c->exit_timer, &tv);

	if (c->flags & CLIENT_ATTACHED)
		tty_stop_tty(&c->tty);

	switch (c->exit_type) {
	case CLIENT_EXIT_RETURN:
		if (c->exit_message != NULL)
			msize = strlen(c->exit_message) + 1;
		else
			msize = 0;
		size = (sizeof c->retval) + msize;
		data = (char *)xmalloc(size);
		memcpy(data, &c->retval, sizeof c->retval);
		if (c->exit_message != NULL)
			memcpy(data + sizeof c->retval, c->exit_message, msize);
		proc_send(c->peer, MSG_EXIT, -1, data, size);
		free(data);
		break;
	case CLIENT_EXIT_SHUTDOWN:
		proc_send(c->peer, MSG_SHUTDOWN, -1, NULL, 0);
		break;
	case CLIENT_EXIT_DETACH:
		proc_send(c->peer, c->exit_msgtype, -1, name, name != NULL ? strlen(name) + 1 : 0);
		break;
	}
	free(c->exit_session);
	c->exit_session = NULL;
}

/* A window's size follows its clients: the smallest attached client showing it. */
void
recalculate_size(struct window *w, int now)
{
	struct client *c;
	u_int sx = UINT_MAX, sy = UINT_MAX, lines;
	int status;

	(void)now;
	TAILQ_FOREACH(c, &clients, entry) {
		if (c->session == NULL || (c->flags & (CLIENT_UNATTACHEDFLAGS | CLIENT_IGNORESIZE)))
			continue;
		if (c->flags & CLIENT_CONTROL) {
			/* A size it set for this window, else its own size for the window it shows. */
			u_int cx, cy;
			if (!control_get_window_size(c, w->id, &cx, &cy)) {
				if (c->session->curw == NULL || c->session->curw->window != w ||
				    c->tty.sx == 0 || c->tty.sy == 0)
					continue;
				cx = c->tty.sx;
				cy = c->tty.sy;
			}
			sx = cx < sx ? cx : sx;
			sy = cy < sy ? cy : sy;
			continue;
		}
		if (!(c->flags & CLIENT_TERMINAL) || c->session->curw == NULL ||
		    c->session->curw->window != w)
			continue;
		status = (int)options_get_number(c->session->options, "status");
		lines = (status != 0 && c->tty.sy > 1) ? 1 : 0;
		if (c->tty.sx < sx)
			sx = c->tty.sx;
		if (c->tty.sy - lines < sy)
			sy = c->tty.sy - lines;
	}
	if (sx == UINT_MAX || sy == UINT_MAX)
		return;
	if (sx == 0)
		sx = 1;
	if (sy == 0)
		sy = 1;
	if (sx == w->sx && sy == w->sy)
		return;
	log_debug("%s: @%u is %ux%u", __func__, w->id, sx, sy);
	window_resize(w, sx, sy, -1, -1);
	layout_fit_window(w, sx, sy);
	if (w->layout_root != NULL && (w->flags & WINDOW_ZOOMED) == 0)
		layout_fit_window(w, sx, sy);
	server_redraw_window(w);
}

void
recalculate_sizes(void)
{
	struct session *s;
	struct client *c;
	struct window *w;

	RB_FOREACH(s, sessions, &sessions)
		s->attached = 0;
	TAILQ_FOREACH(c, &clients, entry) {
		if (c->session != NULL && (~c->flags & CLIENT_UNATTACHEDFLAGS) &&
		    (c->flags & CLIENT_ATTACHED))
			c->session->attached++;
	}
	RB_FOREACH(w, windows, &windows)
		recalculate_size(w, 0);
}

void
default_window_size(struct client *c, struct session *s, struct window *, u_int *sx, u_int *sy,
    int)
{
	const char *value;
	u_int lines;

	if (c != NULL && (c->flags & CLIENT_TERMINAL) && c->session == s) {
		lines = (options_get_number(s->options, "status") != 0 && c->tty.sy > 1) ? 1 : 0;
		*sx = c->tty.sx;
		*sy = c->tty.sy - lines;
	} else if (c != NULL && (c->flags & CLIENT_TERMINAL) && s->attached == 0 &&
	    c->tty.sx != 0) {
		lines = (options_get_number(s->options, "status") != 0 && c->tty.sy > 1) ? 1 : 0;
		*sx = c->tty.sx;
		*sy = c->tty.sy - lines;
	} else {
		value = options_get_string(s->options, "default-size");
		if (sscanf(value, "%ux%u", sx, sy) != 2) {
			*sx = 80;
			*sy = 24;
		}
	}
	if (*sx < 1)
		*sx = 1;
	if (*sy < 1)
		*sy = 1;
}

/* ---- keys ---- */

const char *
server_client_get_key_table(struct client *c)
{
	struct session *s = c->session;
	const char *name;

	if (s == NULL)
		return "root";
	name = options_get_string(s->options, "key-table");
	if (name == NULL || *name == '\0')
		return "root";
	return name;
}

void
server_client_set_key_table(struct client *c, const char *name)
{
	if (name == NULL)
		name = server_client_get_key_table(c);
	key_bindings_unref_table(c->keytable);
	c->keytable = key_bindings_get_table(name, 1);
	c->keytable->references++;
	if (gettimeofday(&c->keytable->activity_time, NULL) != 0)
		fatal("gettimeofday failed");
}

/*
 * Clears the paste state when the paste began longer ago than the limit: a terminal that lost
 * its end marker must not leave every later key marked as pasted.
 */
uint64_t
server_client_paste_limit_check(struct client *c, uint64_t flags)
{
	struct timeval now, diff;

	if (!(flags & (CLIENT_BRACKETPASTING | CLIENT_ASSUMEPASTING)))
		return flags;
	gettimeofday(&now, NULL);
	timersub(&now, &c->paste_time, &diff);
	if (diff.tv_sec > CLIENT_PASTE_LIMIT_SECONDS) {
		log_debug("%s: paste time limit exceeded", c->name);
		flags &= ~(CLIENT_BRACKETPASTING | CLIENT_ASSUMEPASTING);
	}
	return flags;
}

/* Writes a key to the active pane in the encoding the pane's modes ask for. */
static void
server_client_key_to_pane(struct client *c, struct window_pane *wp, key_code key,
    const char *raw, size_t rawlen)
{
	char buf[64];
	int n;

	if (wp == NULL || wp->fd == -1 || (wp->flags & PANE_INPUTOFF) || wp->event == NULL)
		return;
	if (key == KEYC_PASTE_START || key == KEYC_PASTE_END) {
		/* The markers go through only to a program that asked for bracketed paste. */
		if (wp->screen->mode & MODE_BRACKETPASTE)
			bufferevent_write(wp->event, raw, rawlen);
		return;
	}
	if (KEYC_IS_MOUSE(key)) {
		/* Mouse events reach the pane only in a mouse mode, as SGR when it asked so. */
		if ((wp->screen->mode & ALL_MOUSE_MODES) && (wp->screen->mode & MODE_MOUSE_SGR) &&
		    rawlen != 0) {
			/* Translate the position from the client's view to the pane's. */
			u_int b, x, y;
			char end;
			if (sscanf(raw, "\033[<%u;%u;%u%c", &b, &x, &y, &end) == 4 &&
			    x > (u_int)wp->xoff && y > (u_int)wp->yoff) {
				n = snprintf(buf, sizeof buf, "\033[<%u;%u;%u%c", b,
				    x - (u_int)wp->xoff, y - (u_int)wp->yoff, end);
				bufferevent_write(wp->event, buf, (size_t)n);
			}
		}
		return;
	}
	/* A sequence the terminal input did not recognise reaches the pane as it came. */
	if ((key & KEYC_MASK_KEY) == (KEYC_UNKNOWN & KEYC_MASK_KEY) &&
	    KEYC_KIND(key) == KEYC_KIND_SPECIAL) {
		if (rawlen != 0)
			bufferevent_write(wp->event, raw, rawlen);
		return;
	}
	input_key(wp->screen, wp->event, key);
	(void)c;
}

void
server_client_handle_key(struct client *c, key_code key, const char *raw, size_t rawlen)
{
	struct session *s = c->session;
	struct window *w;
	struct window_pane *wp;
	struct key_table *table;
	struct key_binding *bd;
	struct cmd_find_state fs;
	key_code prefix, prefix2, key0;
	struct timeval tv;

	if (s == NULL || (c->flags & CLIENT_UNATTACHEDFLAGS))
		return;
	w = s->curw->window;
	wp = w->active;

	gettimeofday(&c->activity_time, NULL);
	session_update_activity(s, &c->activity_time);

	c->flags = server_client_paste_limit_check(c, c->flags);
	if (key == KEYC_FOCUS_IN || key == KEYC_FOCUS_OUT) {
		/* The client's terminal gained or lost the focus: so may the pane it shows. */
		if (key == KEYC_FOCUS_IN)
			c->flags |= CLIENT_FOCUSED;
		else
			c->flags &= ~CLIENT_FOCUSED;
		if (key == KEYC_FOCUS_OUT)
			window_update_focus(w);
		events_fire_client(key == KEYC_FOCUS_IN ? "client-focus-in" : "client-focus-out", c);
		if (key == KEYC_FOCUS_IN)
			window_update_focus(w);
		return;
	}
	if (key == KEYC_PASTE_START) {
		c->flags |= CLIENT_BRACKETPASTING;
		gettimeofday(&c->paste_time, NULL);
		server_client_key_to_pane(c, wp, key, raw, rawlen);
		return;
	}
	if (key == KEYC_PASTE_END) {
		c->flags &= ~CLIENT_BRACKETPASTING;
		server_client_key_to_pane(c, wp, key, raw, rawlen);
		return;
	}
	if (c->flags & CLIENT_BRACKETPASTING) {
		/* Pasted keys go straight to the pane, never to bindings. */
		server_client_key_to_pane(c, wp, key, raw, rawlen);
		return;
	}
	if (KEYC_IS_MOUSE(key)) {
		server_client_key_to_pane(c, wp, key, raw, rawlen);
		return;
	}

	key0 = key & (KEYC_MASK_KEY | KEYC_MASK_MODIFIERS);
	prefix = (key_code)options_get_number(s->options, "prefix");
	prefix2 = (key_code)options_get_number(s->options, "prefix2");

	table = c->keytable;
	if (strcmp(table->name, "root") == 0 && (key0 == (prefix & (KEYC_MASK_KEY |
	    KEYC_MASK_MODIFIERS)) || key0 == (prefix2 & (KEYC_MASK_KEY | KEYC_MASK_MODIFIERS)))) {
		server_client_set_key_table(c, "prefix");
		server_status_client(c);
		return;
	}

	bd = key_bindings_get(table, key0);
	if (bd != NULL) {
		if ((c->flags & CLIENT_REPEAT) && !(bd->flags & KEY_BINDING_REPEAT)) {
			server_client_set_key_table(c, NULL);
			c->flags &= ~CLIENT_REPEAT;
			server_status_client(c);
			server_client_handle_key(c, key, raw, rawlen);
			return;
		}
		if (bd->flags & KEY_BINDING_REPEAT) {
			c->flags |= CLIENT_REPEAT;
			evtimer_del(&c->repeat_timer);
			tv.tv_sec = options_get_number(s->options, "repeat-time") / 1000;
			tv.tv_usec = (options_get_number(s->options, "repeat-time") % 1000) * 1000L;
			evtimer_add(&c->repeat_timer, &tv);
		} else {
			c->flags &= ~CLIENT_REPEAT;
			server_client_set_key_table(c, NULL);
		}
		server_status_client(c);
		cmd_find_from_session(&fs, s, 0);
		key_bindings_dispatch(bd, NULL, c, &fs);
		return;
	}

	if (strcmp(table->name, "root") != 0) {
		/* An unbound key in another table returns to the root table and is dropped. */
		server_client_set_key_table(c, NULL);
		c->flags &= ~CLIENT_REPEAT;
		server_status_client(c);
		return;
	}
	server_client_key_to_pane(c, wp, key, raw, rawlen);
}

/* ---- the loop's per-client checks ---- */

/*
 * Drops from a pane's buffer what every reader has consumed: the parser, and each control
 * client that takes the pane's output. Reading stops while every client that shows a session
 * is a control client holding the pane back (switched off, or too much still unwritten).
 */
void
server_client_check_pane_buffer(struct window_pane *wp)
{
	struct evbuffer *evb;
	struct client *c;
	size_t minimum, offset, used, left, drained;
	int all_off = 1, flag, any = 0;

	if (wp->event == NULL)
		return;
	evb = bufferevent_get_input(wp->event);
	minimum = wp->offset;
	if (wp->pipe_fd != -1 && wp->pipe_offset < minimum)
		minimum = wp->pipe_offset;

	TAILQ_FOREACH(c, &clients, entry) {
		if (c->session == NULL)
			continue;
		any = 1;
		if (~c->flags & CLIENT_CONTROL) {
			all_off = 0;
			continue;
		}
		if (!control_pane_offset(c, wp, &offset, &flag)) {
			if (!flag)
				all_off = 0;
			continue;
		}
		if (!flag)
			all_off = 0;
		used = offset - (size_t)wp->base_offset;
		left = evbuffer_get_length(evb) > used ? evbuffer_get_length(evb) - used : 0;
		log_debug("%s: %s has %zu bytes used and %zu left for %%%u", __func__, c->name,
		    used, left, wp->id);
		if (offset < minimum)
			minimum = offset;
	}
	int off = any && all_off;

	if (minimum > wp->base_offset) {
		drained = minimum - (size_t)wp->base_offset;
		if (log_get_level() != 0)
			log_debug("%s: %%%u has %zu minimum (of %zu) bytes used", __func__, wp->id,
			    drained, evbuffer_get_length(evb));
		evbuffer_drain(evb, drained);
		wp->base_offset += drained;
	}
	if (log_get_level() != 0)
		log_debug("%s: pane %%%u is %s", __func__, wp->id, off ? "off" : "on");
	if (off)
		bufferevent_disable(wp->event, EV_READ);
	else
		bufferevent_enable(wp->event, EV_READ);
}

void
server_client_loop(void)
{
	struct client *c, *c1;
	struct window *w;
	struct window_pane *wp;
	int redraw;

	RB_FOREACH(w, windows, &windows)
		check_window_name(w);

	TAILQ_FOREACH_SAFE(c, &clients, entry, c1) {
		server_client_check_exit(c, 0);
		if (c->session == NULL || !(c->flags & CLIENT_ATTACHED) ||
		    (c->flags & CLIENT_UNATTACHEDFLAGS) || !(c->flags & CLIENT_TERMINAL))
			continue;
		redraw = 0;
		if (c->flags & CLIENT_ALLREDRAWFLAGS)
			redraw = 1;
		w = c->session->curw != NULL ? c->session->curw->window : NULL;
		if (w != NULL) {
			TAILQ_FOREACH(wp, &w->panes, entry) {
				if (wp->flags & (PANE_REDRAW | PANE_CHANGED))
					redraw = 1;
			}
		}
		if (redraw)
			tty_draw_client(c, (c->flags & CLIENT_REDRAWWINDOW) != 0);
		c->flags &= ~(CLIENT_ALLREDRAWFLAGS | CLIENT_STATUSFORCE);
	}

	RB_FOREACH(w, windows, &windows) {
		TAILQ_FOREACH(wp, &w->panes, entry) {
			wp->flags &= ~(PANE_REDRAW | PANE_CHANGED | PANE_ACTIVITYREPORTED);
			server_client_check_pane_buffer(wp);
		}
	}
}

/* ---- messages ---- */

static enum cmd_retval
server_client_command_done(struct cmdq_item *item, void *)
{
	struct client *c = cmdq_get_client(item);

	if (c->flags & CLIENT_CONTROL)
		control_ready(c);
	else if (~c->flags & CLIENT_ATTACHED)
		c->flags |= CLIENT_EXIT;
	else if (~c->flags & CLIENT_EXIT)
		tty_send_requests(&c->tty);
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
server_client_read_only(struct cmdq_item *item, void *)
{
	cmdq_error(item, "client is read-only");
	return CMD_RETURN_ERROR;
}

static enum cmd_retval
server_client_default_command(struct cmdq_item *item, void *)
{
	struct client *c = cmdq_get_client(item);
	struct cmd_list *cmdlist;
	struct cmdq_item *new_item;
	struct cmd_parse_result *pr;
	const char *command;

	command = options_get_string(global_options, "default-client-command");
	pr = cmd_parse_from_string(command, NULL);
	if (pr->status == CMD_PARSE_ERROR) {
		cmdq_error(item, "%s", pr->error);
		free(pr->error);
		return CMD_RETURN_ERROR;
	}
	cmdlist = pr->cmdlist;
	if ((c->flags & CLIENT_READONLY) && !cmd_list_all_have(cmdlist, CMD_READONLY))
		new_item = cmdq_get_callback(server_client_read_only, NULL);
	else
		new_item = cmdq_get_command(cmdlist, NULL);
	cmdq_insert_after(item, new_item);
	cmd_list_free(cmdlist);
	return CMD_RETURN_NORMAL;
}

static void
server_client_dispatch_command(struct client *c, struct imsg *imsg)
{
	struct msg_command data;
	char *buf;
	size_t len;
	int argc;
	char **argv, *cause;
	struct cmd_parse_result *pr;
	struct args_value *values;
	struct cmdq_item *new_item;
	struct cmd_list *cmdlist;

	if (c->flags & CLIENT_EXIT)
		return;

	if (imsg->hdr.len - IMSG_HEADER_SIZE < sizeof data) {
		proc_kill_peer(c->peer);
		log_debug("client %p invalid message type %d", c, (int)imsg->hdr.type);
		return;
	}
	memcpy(&data, imsg->data, sizeof data);

	buf = (char *)imsg->data + sizeof data;
	len = imsg->hdr.len - IMSG_HEADER_SIZE - sizeof data;
	if (len > 0 && buf[len - 1] != '\0') {
		proc_kill_peer(c->peer);
		log_debug("client %p invalid message type %d", c, (int)imsg->hdr.type);
		return;
	}

	argc = data.argc;
	if (argc < 0 || cmd_unpack_argv(buf, len, argc, &argv) != 0) {
		cause = xstrdup("command too long");
		goto error;
	}

	if (argc == 0) {
		cmdq_append(c, cmdq_get_callback(server_client_default_command, NULL));
		cmdq_append(c, cmdq_get_callback(server_client_command_done, NULL));
		return;
	}

	values = args_from_vector(argc, argv);
	pr = cmd_parse_from_arguments(values, (u_int)argc, NULL);
	switch (pr->status) {
	case CMD_PARSE_ERROR:
		cause = pr->error;
		args_free_values(values, (u_int)argc);
		free(values);
		cmd_free_argv(argc, argv);
		goto error;
	case CMD_PARSE_SUCCESS:
		break;
	}
	args_free_values(values, (u_int)argc);
	free(values);
	cmd_free_argv(argc, argv);

	cmdlist = pr->cmdlist;
	if ((c->flags & CLIENT_READONLY) && !cmd_list_all_have(cmdlist, CMD_READONLY))
		new_item = cmdq_get_callback(server_client_read_only, NULL);
	else
		new_item = cmdq_get_command(cmdlist, NULL);
	cmdq_append(c, new_item);
	cmdq_append(c, cmdq_get_callback(server_client_command_done, NULL));
	cmd_list_free(cmdlist);
	return;

error:
	cmdq_append(c, cmdq_get_error(cause));
	free(cause);
	c->flags |= CLIENT_EXIT;
}

static void
server_client_identify_done(struct client *c)
{
	char *cause = NULL;
	struct event_payload *payload;

	c->flags |= CLIENT_IDENTIFIED;
	if (c->term_name == NULL || *c->term_name == '\0') {
		free(c->term_name);
		c->term_name = xstrdup("unknown");
	}

	if (c->ttyname == NULL || *c->ttyname != '\0')
		c->name = xstrdup(c->ttyname != NULL ? c->ttyname : "");
	else
		xasprintf((char **)&c->name, "client-%ld", (long)c->pid);
	if (*c->name == '\0') {
		free((void *)c->name);
		xasprintf((char **)&c->name, "client-%ld", (long)c->pid);
	}
	log_debug("client %p name is %s", c, c->name);

	if (c->flags & CLIENT_CONTROL) {
		/* Commands come in on its standard input, replies go out on its standard output. */
		control_start(c);
	} else if (c->fd != -1) {
		if (tty_init(&c->tty, c) != 0) {
			close(c->fd);
			c->fd = -1;
		} else {
			tty_resize(&c->tty);
			c->flags |= CLIENT_TERMINAL;
		}
	}
	if (c->out_fd != -1 && (~c->flags & CLIENT_CONTROL)) {
		close(c->out_fd);
		c->out_fd = -1;
	}
	if ((c->flags & CLIENT_CONTROL) || (c->flags & CLIENT_TERMINAL)) {
		payload = event_payload_create();
		event_payload_set_client(payload, "client", c);
		events_fire("client-created", payload);
	}
	c->flags = server_client_paste_limit_check(c, c->flags);
	(void)cause;

	/* The client that started the server runs its command once the configuration has. */
	if (!cfg_finished && c == TAILQ_FIRST(&clients) && (~c->flags & CLIENT_EXIT))
		start_cfg();
}

static int
server_client_dispatch_identify(struct client *c, struct imsg *imsg)
{
	const char *data, *home;
	size_t datalen;
	int flags, feat;
	uint64_t longflags;
	char *name;

	if (c->flags & CLIENT_IDENTIFIED)
		return -1;

	data = (const char *)imsg->data;
	datalen = imsg->hdr.len - IMSG_HEADER_SIZE;

	switch (imsg->hdr.type) {
	case MSG_IDENTIFY_FEATURES:
		if (datalen != sizeof feat)
			return -1;
		memcpy(&feat, data, sizeof feat);
		c->term_features |= feat;
		log_debug("client %p IDENTIFY_FEATURES %d", c, feat);
		break;
	case MSG_IDENTIFY_FLAGS:
		if (datalen != sizeof flags)
			return -1;
		memcpy(&flags, data, sizeof flags);
		c->flags |= client_identify_flags((uint64_t)(u_int)flags);
		log_debug("client %p IDENTIFY_FLAGS %#x", c, flags);
		break;
	case MSG_IDENTIFY_LONGFLAGS:
		if (datalen != sizeof longflags)
			return -1;
		memcpy(&longflags, data, sizeof longflags);
		c->flags |= client_identify_flags(longflags);
		log_debug("client %p IDENTIFY_LONGFLAGS %#llx", c, (unsigned long long)longflags);
		break;
	case MSG_IDENTIFY_TERM:
		if (datalen == 0 || data[datalen - 1] != '\0')
			return -1;
		free(c->term_name);
		c->term_name = xstrdup(data);
		log_debug("client %p IDENTIFY_TERM %s", c, data);
		break;
	case MSG_IDENTIFY_TERMINFO:
		if (datalen == 0 || data[datalen - 1] != '\0')
			return -1;
		c->term_caps = (char **)xreallocarray(c->term_caps, c->term_ncaps + 1,
		    sizeof *c->term_caps);
		c->term_caps[c->term_ncaps++] = xstrdup(data);
		log_debug("client %p IDENTIFY_TERMINFO %s", c, data);
		break;
	case MSG_IDENTIFY_TTYNAME:
		if (datalen == 0 || data[datalen - 1] != '\0')
			return -1;
		free(c->ttyname);
		c->ttyname = xstrdup(data);
		log_debug("client %p IDENTIFY_TTYNAME %s", c, data);
		break;
	case MSG_IDENTIFY_CWD:
		if (datalen == 0 || data[datalen - 1] != '\0')
			return -1;
		free(c->cwd);
		if (access(data, X_OK) == 0)
			c->cwd = xstrdup(data);
		else if ((home = home_directory()) != NULL)
			c->cwd = xstrdup(home);
		else
			c->cwd = xstrdup("/");
		log_debug("client %p IDENTIFY_CWD %s", c, data);
		break;
	case MSG_IDENTIFY_STDIN:
		if (datalen != 0)
			return -1;
		if (c->fd != -1)
			close(c->fd);
		c->fd = imsg_get_fd(imsg);
		log_debug("client %p IDENTIFY_STDIN %d", c, c->fd);
		break;
	case MSG_IDENTIFY_STDOUT:
		if (datalen != 0)
			return -1;
		if (c->out_fd != -1)
			close(c->out_fd);
		c->out_fd = imsg_get_fd(imsg);
		log_debug("client %p IDENTIFY_STDOUT %d", c, c->out_fd);
		break;
	case MSG_IDENTIFY_ENVIRON:
		if (datalen == 0 || data[datalen - 1] != '\0')
			return -1;
		if (strchr(data, '=') != NULL)
			environ_put(c->environ, data, 0);
		log_debug("client %p IDENTIFY_ENVIRON %s", c, data);
		break;
	case MSG_IDENTIFY_CLIENTPID:
		if (datalen != sizeof c->pid)
			return -1;
		memcpy(&c->pid, data, sizeof c->pid);
		log_debug("client %p IDENTIFY_CLIENTPID %ld", c, (long)c->pid);
		break;
	case MSG_IDENTIFY_DONE:
		if (datalen != 0)
			return -1;
		server_client_identify_done(c);
		break;
	default:
		break;
	}
	(void)name;
	return 0;
}

static void
server_client_dispatch_shell(struct client *c)
{
	const char *shell;

	shell = options_get_string(global_s_options, "default-shell");
	if (!shell_is_usable(shell))
		shell = "/bin/sh";
	proc_send(c->peer, MSG_SHELL, -1, shell, strlen(shell) + 1);
	proc_kill_peer(c->peer);
}

static void
server_client_dispatch(struct imsg *imsg, void *arg)
{
	struct client *c = (struct client *)arg;
	size_t datalen;
	int invalid = 0;

	if (c->flags & CLIENT_DEAD)
		return;
	if (imsg == NULL) {
		server_client_lost(c);
		return;
	}

	datalen = imsg->hdr.len - IMSG_HEADER_SIZE;
	switch (imsg->hdr.type) {
	case MSG_IDENTIFY_CLIENTPID:
	case MSG_IDENTIFY_CWD:
	case MSG_IDENTIFY_ENVIRON:
	case MSG_IDENTIFY_FEATURES:
	case MSG_IDENTIFY_FLAGS:
	case MSG_IDENTIFY_LONGFLAGS:
	case MSG_IDENTIFY_STDIN:
	case MSG_IDENTIFY_STDOUT:
	case MSG_IDENTIFY_TERM:
	case MSG_IDENTIFY_TERMINFO:
	case MSG_IDENTIFY_TTYNAME:
	case MSG_IDENTIFY_DONE:
		if (server_client_dispatch_identify(c, imsg) != 0)
			invalid = 1;
		break;
	case MSG_COMMAND:
		if (!(c->flags & CLIENT_IDENTIFIED))
			invalid = 1;
		else
			server_client_dispatch_command(c, imsg);
		break;
	case MSG_RESIZE:
		if (datalen != 0) {
			invalid = 1;
			break;
		}
		if (c->flags & CLIENT_CONTROL)
			break;
		tty_resize(&c->tty);
		recalculate_sizes();
		server_redraw_client(c);
		break;
	case MSG_EXITING:
		if (datalen != 0) {
			invalid = 1;
			break;
		}
		server_client_set_session(c, NULL);
		recalculate_sizes();
		tty_close(&c->tty);
		proc_send(c->peer, MSG_EXITED, -1, NULL, 0);
		break;
	case MSG_WAKEUP:
	case MSG_UNLOCK:
		if (datalen != 0) {
			invalid = 1;
			break;
		}
		if (!(c->flags & CLIENT_SUSPENDED))
			break;
		c->flags &= ~CLIENT_SUSPENDED;
		if (c->fd == -1 || c->session == NULL)
			break;
		tty_start_tty(&c->tty);
		server_redraw_client(c);
		recalculate_sizes();
		break;
	case MSG_SHELL:
		if (datalen != 0) {
			invalid = 1;
			break;
		}
		server_client_dispatch_shell(c);
		break;
	case MSG_WRITE_READY:
		if (file_write_ready(c, imsg) != 0)
			invalid = 1;
		break;
	case MSG_WRITE_DONE:
		if (file_write_done(c, imsg) != 0)
			invalid = 1;
		break;
	default:
		break;
	}
	if (invalid) {
		log_debug("client %p invalid message type %d", c, (int)imsg->hdr.type);
		proc_kill_peer(c->peer);
	}
}

const char *
server_client_get_cwd(struct client *c, struct session *s)
{
	const char *home;

	if (c != NULL && c->session == NULL && c->cwd != NULL)
		return c->cwd;
	if (s != NULL && s->cwd != NULL)
		return s->cwd;
	if (c != NULL && (s = c->session) != NULL && s->cwd != NULL)
		return s->cwd;
	if ((home = home_directory()) != NULL)
		return home;
	return "/";
}

int
server_client_check_nested(struct client *c)
{
	struct environ_entry *envent;
	struct window_pane *wp;

	envent = environ_find(c->environ, "VUZI");
	if (envent == NULL || envent->value == NULL || *envent->value == '\0')
		return 0;
	RB_FOREACH(wp, window_pane_tree, &all_window_panes) {
		if (c->ttyname != NULL && strcmp(wp->tty, c->ttyname) == 0)
			return 1;
	}
	return 0;
}

void
server_client_print(struct client *c, int parse, struct evbuffer *evb)
{
	size_t size = evbuffer_get_length(evb);
	char *s;

	if (!parse) {
		utf8_make_visible_len(&s, (const char *)evbuffer_pullup(evb, -1), size, 0);
	} else
		s = xmemdup_string(evbuffer_pullup(evb, -1), size);
	log_debug("%s: %s", __func__, s);
	if (c == NULL) {
		free(s);
		return;
	}
	if (c->flags & CLIENT_CONTROL)
		control_write(c, "%s", s);
	else if (c->session == NULL || (~c->flags & CLIENT_ATTACHED)) {
		if (~c->flags & CLIENT_UTF8) {
			char *safe = utf8_text_sanitize(s);
			free(s);
			s = safe;
		}
		file_print(c, "%s\n", s);
	}
	free(s);
}

const char *
server_client_get_flags(struct client *c)
{
	static const struct {
		uint64_t flag;
		const char *word;
	} words[] = {
		{ CLIENT_ATTACHED, "attached" },
		{ CLIENT_FOCUSED, "focused" },
		{ CLIENT_CONTROL, "control-mode" },
		{ CLIENT_IGNORESIZE, "ignore-size" },
		{ CLIENT_NODETACHONDESTROY, "no-detach-on-destroy" },
		{ CLIENT_NOOUTPUT, "no-output" },
		{ CLIENT_WAITEXIT, "wait-exit" },
		{ CLIENT_NEWLAYOUTS, "new-layouts" },
		{ CLIENT_PAUSEAFTER, "pause-after" },
		{ CLIENT_READONLY, "read-only" },
		{ CLIENT_SUSPENDED, "suspended" },
		{ CLIENT_UTF8, "UTF-8" },
	};
	static char s[256];
	char word[64];

	*s = '\0';
	for (const auto &w : words) {
		if (~c->flags & w.flag)
			continue;
		if (w.flag == CLIENT_PAUSEAFTER)
			xsnprintf(word, sizeof word, "pause-after=%u,", (u_int)(c->pause_age / 1000));
		else
			xsnprintf(word, sizeof word, "%s,", w.word);
		strlcat(s, word, sizeof s);
	}
	if (*s != '\0')
		s[strlen(s) - 1] = '\0';
	return s;
}

void
server_client_set_flags(struct client *c, const char *flags)
{
	char *s, *copy, *next;
	uint64_t flag;
	int not_;

	s = copy = xstrdup(flags);
	while ((next = strsep(&s, ",")) != NULL) {
		not_ = (*next == '!');
		if (not_)
			next++;
		if (strcmp(next, "read-only") == 0)
			flag = CLIENT_READONLY;
		else if (strcmp(next, "ignore-size") == 0)
			flag = CLIENT_IGNORESIZE;
		else if (strcmp(next, "no-detach-on-destroy") == 0)
			flag = CLIENT_NODETACHONDESTROY;
		else if ((c->flags & CLIENT_CONTROL) && strncmp(next, "pause-after", 11) == 0) {
			flag = CLIENT_PAUSEAFTER;
			if (next[11] == '=')
				c->pause_age = (uint64_t)strtonum(next + 12, 0, UINT_MAX, NULL) * 1000;
			else if (next[11] != '\0')
				continue;
			else
				c->pause_age = 0;
		} else if ((c->flags & CLIENT_CONTROL) && strcmp(next, "no-output") == 0)
			flag = CLIENT_NOOUTPUT;
		else if ((c->flags & CLIENT_CONTROL) && strcmp(next, "wait-exit") == 0)
			flag = CLIENT_WAITEXIT;
		else if ((c->flags & CLIENT_CONTROL) && strcmp(next, "new-layouts") == 0)
			flag = CLIENT_NEWLAYOUTS;
		else
			continue;
		log_debug("client %s set flag %s", c->name, next);
		if (not_) {
			if (flag != CLIENT_READONLY || !(c->flags & CLIENT_READONLY))
				c->flags &= ~flag;
		} else
			c->flags |= flag;
		if (flag == CLIENT_NOOUTPUT)
			control_reset_offsets(c);
	}
	free(copy);
	proc_send(c->peer, MSG_FLAGS, -1, &c->flags, sizeof c->flags);
}
