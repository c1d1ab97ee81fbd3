// Notification lines for control clients, one listener per server event.
#include "guest/linux/multiplexer/control.h"
#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/format.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/window.h"

#define CONTROL_FOREACH(c)                                                                  \
	TAILQ_FOREACH(c, &clients, entry)                                                       \
		if ((c->flags & CLIENT_CONTROL) && (~c->flags & CLIENT_EXIT) &&                     \
		    c->control_state != NULL)

static int
control_notify_linked(struct client *c, struct window *w)
{
	return winlink_find_by_window_id(&c->session->windows, w->id) != NULL;
}

static void
control_notify_pane_mode_changed(const char *, struct event_payload *payload, void *)
{
	struct client *c;
	struct window_pane *wp = event_payload_get_pane(payload, "pane");
	char *text = NULL;

	if (wp == NULL && (text = event_payload_get_text(payload, "pane")) == NULL)
		return;
	CONTROL_FOREACH(c) {
		if (wp != NULL)
			control_notify_write(c, "%%pane-mode-changed %%%u", wp->id);
		else
			control_notify_write(c, "%%pane-mode-changed %s", text);
	}
	free(text);
}

static void
control_notify_window_layout_changed(const char *, struct event_payload *payload, void *)
{
	struct window *w = event_payload_get_window(payload, "window");
	struct client *c;
	struct winlink *wl;
	struct format_tree *ft;
	char *line;
	const char *template_ = "%layout-change #{window_id} #{window_layout} "
				"#{window_visible_layout} #{window_raw_flags}";

	if (w == NULL || TAILQ_EMPTY(&w->winlinks) || w->layout_root == NULL)
		return;
	CONTROL_FOREACH(c) {
		if (c->session == NULL)
			continue;
		wl = winlink_find_by_window_id(&c->session->windows, w->id);
		if (wl == NULL)
			continue;
		ft = format_create(c, NULL, FORMAT_NONE, 0);
		format_defaults(ft, c, c->session, wl, NULL);
		line = format_expand(ft, template_);
		control_notify_write(c, "%s", line);
		free(line);
		format_free(ft);
	}
}

static void
control_notify_window_pane_changed(const char *, struct event_payload *payload, void *)
{
	struct window *w = event_payload_get_window(payload, "window");
	struct client *c;

	if (w == NULL || w->active == NULL)
		return;
	CONTROL_FOREACH(c)
		control_notify_write(c, "%%window-pane-changed @%u %%%u", w->id, w->active->id);
}

/* window-unlinked, window-linked and window-renamed: plain or "unlinked-" by the session. */
static void
control_notify_window(const char *name, struct event_payload *payload, void *)
{
	struct window *w = event_payload_get_window(payload, "window");
	struct client *c;
	int linked;

	if (w == NULL)
		return;
	CONTROL_FOREACH(c) {
		if (c->session == NULL)
			continue;
		linked = control_notify_linked(c, w);
		if (strcmp(name, "window-unlinked") == 0)
			control_notify_write(c, "%%%swindow-close @%u", linked ? "" : "unlinked-", w->id);
		else if (strcmp(name, "window-linked") == 0)
			control_notify_write(c, "%%%swindow-add @%u", linked ? "" : "unlinked-", w->id);
		else
			control_notify_write(c, "%%%swindow-renamed @%u %s", linked ? "" : "unlinked-",
			    w->id, w->name);
	}
}

static void
control_notify_client_session_changed(const char *, struct event_payload *payload, void *)
{
	struct client *cc = event_payload_get_client(payload, "client"), *c;
	struct session *s;

	if (cc == NULL || (s = cc->session) == NULL)
		return;
	CONTROL_FOREACH(c) {
		if (c->session == NULL)
			continue;
		if (c == cc)
			control_notify_write(c, "%%session-changed $%u %s", s->id, s->name);
		else
			control_notify_write(c, "%%client-session-changed %s $%u %s", cc->name, s->id,
			    s->name);
	}
}

static void
control_notify_client_detached(const char *, struct event_payload *payload, void *)
{
	struct client *cc = event_payload_get_client(payload, "client"), *c;

	if (cc == NULL)
		return;
	CONTROL_FOREACH(c)
		control_notify_write(c, "%%client-detached %s", cc->name);
}

static void
control_notify_session_renamed(const char *, struct event_payload *payload, void *)
{
	struct session *s = event_payload_get_session(payload, "session");
	struct client *c;

	if (s == NULL)
		return;
	CONTROL_FOREACH(c)
		control_notify_write(c, "%%session-renamed $%u %s", s->id, s->name);
}

static void
control_notify_sessions_changed(const char *, struct event_payload *, void *)
{
	struct client *c;

	CONTROL_FOREACH(c)
		control_notify_write(c, "%%sessions-changed");
}

static void
control_notify_session_window_changed(const char *, struct event_payload *payload, void *)
{
	struct session *s = event_payload_get_session(payload, "session");
	struct client *c;

	if (s == NULL || s->curw == NULL)
		return;
	CONTROL_FOREACH(c)
		control_notify_write(c, "%%session-window-changed $%u @%u", s->id,
		    s->curw->window->id);
}

static void
control_notify_paste_buffer(const char *name, struct event_payload *payload, void *)
{
	const char *buffer = event_payload_get_string(payload, "paste_buffer");
	struct client *c;

	if (buffer == NULL)
		return;
	CONTROL_FOREACH(c)
		control_notify_write(c, "%%%s %s", name, buffer);
}

void
control_notify_register(void)
{
	static const struct {
		const char *name;
		event_listener_cb cb;
	} table[] = {
		{ "pane-mode-changed", control_notify_pane_mode_changed },
		{ "window-layout-changed", control_notify_window_layout_changed },
		{ "window-pane-changed", control_notify_window_pane_changed },
		{ "window-unlinked", control_notify_window },
		{ "window-linked", control_notify_window },
		{ "window-renamed", control_notify_window },
		{ "client-session-changed", control_notify_client_session_changed },
		{ "client-detached", control_notify_client_detached },
		{ "session-renamed", control_notify_session_renamed },
		{ "session-created", control_notify_sessions_changed },
		{ "session-closed", control_notify_sessions_changed },
		{ "session-window-changed", control_notify_session_window_changed },
		{ "paste-buffer-changed", control_notify_paste_buffer },
		{ "paste-buffer-deleted", control_notify_paste_buffer },
	};
	static int done;

	if (done)
		return;
	done = 1;
	for (const auto &entry : table)
		events_add_listener(entry.name, entry.cb, NULL);
}
