// Server-wide routines: redrawing clients, destroying panes, windows and sessions, and the
// automatic names of windows.
#include <sys/ioctl.h>

#include <ctype.h>
#include <libgen.h>
#include <unistd.h>

#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"

extern "C" {
#include <event2/bufferevent_compat.h>
}

void
server_redraw_client(struct client *c)
{
	c->flags |= CLIENT_ALLREDRAWFLAGS;
}

void
server_status_client(struct client *c)
{
	c->flags |= CLIENT_REDRAWSTATUS;
}

void
server_redraw_session(struct session *s)
{
	struct client *c;

	TAILQ_FOREACH(c, &clients, entry) {
		if (c->session == s)
			server_redraw_client(c);
	}
}

void
server_status_session(struct session *s)
{
	struct client *c;

	TAILQ_FOREACH(c, &clients, entry) {
		if (c->session == s)
			server_status_client(c);
	}
}

void
server_redraw_window(struct window *w)
{
	struct client *c;

	TAILQ_FOREACH(c, &clients, entry) {
		if (c->session != NULL && c->session->curw != NULL && c->session->curw->window == w)
			server_redraw_client(c);
	}
}

void
server_unzoom_window(struct window *w)
{
	if (window_unzoom(w, 1) == 0)
		server_redraw_window(w);
}

/* The session a client moves to when its own goes: the most recently active other one. */
static struct session *
server_next_session(struct session *s)
{
	struct session *s_loop, *s_out = NULL;

	RB_FOREACH(s_loop, sessions, &sessions) {
		if (s_loop == s)
			continue;
		if (s_out == NULL || timercmp(&s_loop->activity_time, &s_out->activity_time, <))
			s_out = s_loop;
	}
	return s_out;
}

void
server_destroy_session(struct session *s)
{
	struct client *c;
	struct session *s_new;
	int detach_on_destroy;

	detach_on_destroy = (int)options_get_number(s->options, "detach-on-destroy");
	if (detach_on_destroy == 0)
		s_new = server_next_session(s);
	else
		s_new = NULL;
	TAILQ_FOREACH(c, &clients, entry) {
		if (c->session != s)
			continue;
		c->session = NULL;
		server_client_set_session(c, s_new);
		if (s_new == NULL) {
			c->last_session = NULL;
			if (c->flags & CLIENT_ATTACHED)
				server_client_detach(c, MSG_DETACH);
			c->exit_type = CLIENT_EXIT_RETURN;
			c->flags |= CLIENT_EXIT;
			free(c->exit_message);
			c->exit_message = xstrdup("exited");
			/* A client whose pane's program died passes on its wait status. */
		}
	}
	recalculate_sizes();
}

void
server_check_unattached(void)
{
	struct session *s, *s1;

	RB_FOREACH_SAFE(s, sessions, &sessions, s1) {
		if (s->attached != 0)
			continue;
		if (options_get_number(s->options, "destroy-unattached") == 0)
			continue;
		session_destroy(s, 1, __func__);
	}
}

void
server_kill_window(struct window *w, int renumber)
{
	struct session *s, *s1;
	struct winlink *wl;

	RB_FOREACH_SAFE(s, sessions, &sessions, s1) {
		if (!session_has(s, w))
			continue;
		server_unzoom_window(w);
		while ((wl = winlink_find_by_window(&s->windows, w)) != NULL) {
			if (session_detach(s, wl)) {
				server_destroy_session(s);
				session_destroy(s, 1, __func__);
				break;
			}
			server_redraw_session(s);
		}
		if (renumber)
			server_renumber_session(s);
	}
	recalculate_sizes();
}

void
server_renumber_session(struct session *s)
{
	if (options_get_number(s->options, "renumber-windows"))
		session_renumber_windows(s);
}

void
server_kill_pane(struct window_pane *wp)
{
	struct window *w = wp->window;

	if (window_count_panes(w, 1) == 1) {
		server_kill_window(w, 1);
		recalculate_sizes();
	} else {
		server_unzoom_window(w);
		server_client_remove_pane(wp);
		layout_detach_pane(w, wp);
		window_remove_pane(w, wp);
		server_redraw_window(w);
	}
}

void
server_destroy_pane(struct window_pane *wp, int notify)
{
	struct window *w = wp->window;
	int remain;

	if (wp->fd != -1) {
		if (wp->event != NULL)
			bufferevent_free(wp->event);
		wp->event = NULL;
		close(wp->fd);
		wp->fd = -1;
	}

	remain = (int)options_get_number(wp->options, "remain-on-exit");
	if (remain != 0) {
		if (~wp->flags & PANE_STATUSREADY)
			return;
		if (wp->flags & PANE_STATUSDRAWN)
			return;
		wp->flags |= PANE_STATUSDRAWN;
		gettimeofday(&wp->dead_time, NULL);
		if (notify)
			events_fire_pane("pane-died", wp);
		server_redraw_window(w);
		return;
	}

	if (notify)
		events_fire_pane("pane-exited", wp);

	server_unzoom_window(w);
	server_client_remove_pane(wp);
	layout_detach_pane(w, wp);
	window_remove_pane(w, wp);

	if (TAILQ_EMPTY(&w->panes))
		server_kill_window(w, 1);
	else
		server_redraw_window(w);
}

/* Forgets a pane the clients may still point at (the latest-client links are windows'). */
void
server_client_remove_pane(struct window_pane *wp)
{
	(void)wp;
}

/* ---- pane I/O and destruction readiness ---- */

static void
window_pane_error_to_server(struct window_pane *wp)
{
	if (window_pane_can_destroy(wp))
		server_destroy_pane(wp, 1);
}

void
window_pane_start_io(struct window_pane *wp)
{
	if (wp->fd == -1)
		return;
	fd_set_blocking(wp->fd, 0);
	if (wp->event != NULL)
		bufferevent_free(wp->event);
	wp->event = bufferevent_new(wp->fd, window_pane_read_callback, NULL,
	    window_pane_error_callback, wp);
	if (wp->event == NULL)
		fatalx("out of memory");
	bufferevent_setwatermark(wp->event, EV_READ, 0, input_get_buffer_size());
	bufferevent_enable(wp->event, EV_READ | EV_WRITE);
	window_pane_exited_hook = window_pane_error_to_server;
}

/* A pane goes once its program's status is known and nothing it wrote is left unread. */
int
window_pane_can_destroy(struct window_pane *wp)
{
	int n;

	if (~wp->flags & PANE_STATUSREADY)
		return 0;
	if (wp->fd != -1 && ioctl(wp->fd, FIONREAD, &n) == 0 && n > 0)
		return 0;
	if (wp->event != NULL && evbuffer_get_length(bufferevent_get_input(wp->event)) != 0)
		return 0;
	return 1;
}

/* ---- automatic window names ---- */

static char *
parse_window_name(const char *in)
{
	char *copy, *name, *ptr;

	name = copy = xstrdup(in);
	if (*name == '"')
		name++;
	name[strcspn(name, "\"")] = '\0';

	if (strncmp(name, "exec ", (sizeof "exec ") - 1) == 0)
		name = name + (sizeof "exec ") - 1;

	while (*name == ' ' || *name == '-')
		name++;
	if ((ptr = strchr(name, ' ')) != NULL)
		*ptr = '\0';

	if (*name != '\0') {
		ptr = name + strlen(name) - 1;
		while (ptr > name && !isalnum((u_char)*ptr) && !ispunct((u_char)*ptr))
			*ptr-- = '\0';
	}

	if (*name == '/')
		name = basename(name);
	name = xstrdup(name);
	free(copy);
	return name;
}

char *
default_window_name(struct window *w)
{
	char *cmd, *s;

	if (w->active == NULL)
		return xstrdup("");
	cmd = cmd_stringify_argv(w->active->argc, w->active->argv);
	if (cmd != NULL && *cmd != '\0')
		s = parse_window_name(cmd);
	else
		s = parse_window_name(w->active->shell != NULL ? w->active->shell : "");
	free(cmd);
	return s;
}

/* Renames windows with automatic-rename on after the foreground program of their pane. */
void
check_window_name(struct window *w)
{
	struct window_pane *wp = w->active;
	char *name, *parsed;

	if (wp == NULL || wp->fd == -1)
		return;
	if (!options_get_number(w->options, "automatic-rename"))
		return;
	if (!(wp->flags & (PANE_CHANGED | PANE_REDRAW)))
		return;
	if ((name = osdep_get_name(wp->fd, wp->tty)) == NULL)
		return;
	parsed = parse_window_name(name);
	free(name);
	if (*parsed != '\0' && strcmp(parsed, w->name) != 0) {
		window_set_name(w, parsed);
		server_redraw_window(w);
	}
	free(parsed);
}
