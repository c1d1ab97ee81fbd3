// Creating windows and panes: the pane's program runs on a new pseudo-terminal.
#include <sys/ioctl.h>

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"

static void
spawn_log(const char *from, struct spawn_context *sc)
{
	struct session *s = sc->s;
	struct winlink *wl = sc->wl;
	struct window_pane *wp0 = sc->wp0;
	const char *name = cmdq_get_name(sc->item);
	char tmp[128];

	log_debug("%s: %s, flags=%#x", from, name, sc->flags);

	if (wl != NULL && wp0 != NULL)
		xsnprintf(tmp, sizeof tmp, "wl=%d wp0=%%%u", wl->idx, wp0->id);
	else if (wl != NULL)
		xsnprintf(tmp, sizeof tmp, "wl=%d wp0=none", wl->idx);
	else if (wp0 != NULL)
		xsnprintf(tmp, sizeof tmp, "wl=none wp0=%%%u", wp0->id);
	else
		xsnprintf(tmp, sizeof tmp, "wl=none wp0=none");
	log_debug("%s: s=$%u %s idx=%d", from, s->id, tmp, sc->idx);
	log_debug("%s: name=%s", from, sc->name == NULL ? "none" : sc->name);
}

struct winlink *
spawn_window(struct spawn_context *sc, char **cause)
{
	struct session *s = sc->s;
	struct window *w;
	struct window_pane *wp;
	struct winlink *wl;
	int idx = sc->idx;
	u_int sx, sy;

	spawn_log(__func__, sc);

	if (sc->flags & SPAWN_RESPAWN) {
		w = sc->wl->window;
		if (~sc->flags & SPAWN_KILL) {
			TAILQ_FOREACH(wp, &w->panes, entry) {
				if (wp->fd != -1)
					break;
			}
			if (wp != NULL) {
				xasprintf(cause, "window %s:%d still active", s->name, sc->wl->idx);
				return NULL;
			}
		}

		sc->wp0 = TAILQ_FIRST(&w->panes);
		TAILQ_REMOVE(&w->panes, sc->wp0, entry);
		TAILQ_REMOVE(&w->z_panes, sc->wp0, zentry);

		layout_free_tree(w->layout_root, 0);
		w->layout_root = NULL;
		window_destroy_panes(w);

		TAILQ_INSERT_HEAD(&w->panes, sc->wp0, entry);
		TAILQ_INSERT_HEAD(&w->z_panes, sc->wp0, zentry);
		window_pane_resize(sc->wp0, w->sx, w->sy);

		layout_start(w, sc->wp0);
		w->active = NULL;
		window_set_active_pane(w, sc->wp0, 0);
	}

	if (idx != -1 && (~sc->flags & SPAWN_RESPAWN)) {
		wl = winlink_find_by_index(&s->windows, idx);
		if (wl != NULL && (~sc->flags & SPAWN_KILL)) {
			xasprintf(cause, "index %d in use", idx);
			return NULL;
		}
		if (wl != NULL) {
			wl->flags &= ~WINLINK_ALERTFLAGS;
			events_fire_window("window-unlinked", wl->window);
			winlink_stack_remove(&s->lastw, wl);
			winlink_remove(&s->windows, wl);
			if (s->curw == wl) {
				s->curw = NULL;
				sc->flags &= ~SPAWN_DETACHED;
			}
		}
	}

	if (~sc->flags & SPAWN_RESPAWN) {
		if (idx == -1)
			idx = -1 - (int)options_get_number(s->options, "base-index");
		if ((sc->wl = winlink_add(&s->windows, idx)) == NULL) {
			xasprintf(cause, "couldn't add window %d", idx);
			return NULL;
		}
		default_window_size(sc->tc, s, NULL, &sx, &sy, -1);
		if ((w = window_create(sx, sy, 0, 0)) == NULL) {
			winlink_remove(&s->windows, sc->wl);
			xasprintf(cause, "couldn't create window %d", idx);
			return NULL;
		}
		if (s->curw == NULL)
			s->curw = sc->wl;
		sc->wl->session = s;
		w->latest = sc->tc;
		winlink_set_window(sc->wl, w);
	} else
		w = NULL;
	sc->flags |= SPAWN_NONOTIFY;

	if (spawn_pane(sc, cause) == NULL) {
		if (~sc->flags & SPAWN_RESPAWN)
			winlink_remove(&s->windows, sc->wl);
		return NULL;
	}

	if (~sc->flags & SPAWN_RESPAWN) {
		if (sc->name != NULL) {
			window_set_name(w, sc->name);
			options_set_number(w->options, "automatic-rename", 0);
		} else
			window_set_name(w, default_window_name(w));
	}

	if (~sc->flags & SPAWN_DETACHED)
		session_select(s, sc->wl->idx);
	if (~sc->flags & SPAWN_RESPAWN) {
		events_fire_window("window-created", w);
		events_fire_window("window-linked", w);
	}
	session_group_synchronize_from(s);
	return sc->wl;
}

/* The child's working directory: the pane's, else home, else "/"; none when none works. */
static const char *
spawn_choose_directory(struct window_pane *wp, const char *home)
{
	if (wp->cwd != NULL && chdir(wp->cwd) == 0)
		return wp->cwd;
	if (home != NULL && chdir(home) == 0)
		return home;
	if (chdir("/") == 0)
		return "/";
	return NULL;
}

struct window_pane *
spawn_pane(struct spawn_context *sc, char **cause)
{
	struct session *s = sc->s;
	struct window *w = sc->wl->window;
	struct window_pane *new_wp;
	struct environ *child;
	struct environ_entry *ee;
	char **argv, *cp, *argv0, *cwd, *new_cwd, path[4096];
	const char *cmd, *tmp, *home = home_directory(), *actual_cwd = NULL;
	int argc;
	u_int idx;
	struct termios now;
	u_int hlimit;
	struct winsize ws;
	sigset_t set, oldset;
	key_code key;
	struct event_payload *payload;
	struct client *c = sc->tc;

	spawn_log(__func__, sc);
	(void)key;

	if (sc->cwd != NULL) {
		cwd = xstrdup(sc->cwd);
		if (*cwd != '/' && *cwd != '\0') {
			xasprintf(&new_cwd, "%s%s%s", server_client_get_cwd(c, s), "/", cwd);
			free(cwd);
			cwd = new_cwd;
		}
	} else if (~sc->flags & SPAWN_RESPAWN)
		cwd = xstrdup(server_client_get_cwd(c, s));
	else
		cwd = NULL;

	hlimit = (u_int)options_get_number(s->options, "history-limit");

	if (sc->flags & SPAWN_RESPAWN) {
		if (sc->wp0->fd != -1 && (~sc->flags & SPAWN_KILL)) {
			window_pane_index(sc->wp0, &idx);
			xasprintf(cause, "pane %s:%d.%u still active", s->name, sc->wl->idx, idx);
			free(cwd);
			return NULL;
		}
		if (sc->wp0->fd != -1) {
			bufferevent_free(sc->wp0->event);
			sc->wp0->event = NULL;
			close(sc->wp0->fd);
			sc->wp0->fd = -1;
		}
		screen_reinit(&sc->wp0->base);
		input_free(sc->wp0->ictx);
		sc->wp0->ictx = input_init(sc->wp0, NULL, &sc->wp0->palette, NULL);
		sc->wp0->offset = 0;
		sc->wp0->base_offset = 0;
		sc->wp0->pipe_offset = 0;
		sc->wp0->flags &= ~(PANE_STATUSREADY | PANE_STATUSDRAWN);
		new_wp = sc->wp0;
	} else if (sc->lc == NULL) {
		new_wp = window_add_pane(w, NULL, hlimit, sc->flags);
		layout_start(w, new_wp);
	} else {
		new_wp = window_add_pane(w, sc->wp0, hlimit, sc->flags);
		layout_attach_pane(w, sc->lc, new_wp, (sc->flags & SPAWN_ZOOM) != 0);
	}

	if (sc->argc == 0 && (~sc->flags & SPAWN_RESPAWN)) {
		cmd = options_get_string(s->options, "default-command");
		if (cmd != NULL && *cmd != '\0') {
			argc = 1;
			argv = (char **)&cmd;
		} else {
			argc = 0;
			argv = NULL;
		}
	} else {
		argc = sc->argc;
		argv = sc->argv;
	}

	if (cwd != NULL) {
		free(new_wp->cwd);
		new_wp->cwd = cwd;
	}
	if (argc > 0) {
		cmd_free_argv(new_wp->argc, new_wp->argv);
		new_wp->argc = argc;
		new_wp->argv = cmd_copy_argv(argc, argv);
	}

	child = environ_for_session(s, 0);
	if (sc->environ != NULL)
		environ_copy(sc->environ, child);
	environ_set(child, "VUZI_PANE", 0, "%%%u", new_wp->id);
	if (c != NULL && c->session == NULL && c->environ != NULL &&
	    (ee = environ_find(c->environ, "PATH")) != NULL && ee->value != NULL)
		environ_set(child, "PATH", 0, "%s", ee->value);
	if (environ_find(child, "PATH") == NULL)
		environ_set(child, "PATH", 0, "%s", "/usr/local/bin:/bin:/usr/bin");

	if (~sc->flags & SPAWN_RESPAWN) {
		tmp = options_get_string(s->options, "default-shell");
		if (tmp == NULL || !shell_is_usable(tmp))
			tmp = "/bin/sh";
		free(new_wp->shell);
		new_wp->shell = xstrdup(tmp);
	}
	environ_set(child, "SHELL", 0, "%s", new_wp->shell);

	log_debug("%s: shell=%s", __func__, new_wp->shell);
	if (new_wp->argc != 0) {
		cp = cmd_stringify_argv(new_wp->argc, new_wp->argv);
		log_debug("%s: cmd=%s", __func__, cp);
		free(cp);
	}
	log_debug("%s: cwd=%s", __func__, new_wp->cwd == NULL ? "" : new_wp->cwd);
	cmd_log_argv(new_wp->argc, new_wp->argv, "%s", __func__);
	environ_log(child, "%s: environment ", __func__);

	memset(&ws, 0, sizeof ws);
	ws.ws_col = (u_short)screen_size_x(&new_wp->base);
	ws.ws_row = (u_short)screen_size_y(&new_wp->base);
	ws.ws_xpixel = (u_short)(w->xpixel * ws.ws_col);
	ws.ws_ypixel = (u_short)(w->ypixel * ws.ws_row);

	sigfillset(&set);
	sigprocmask(SIG_BLOCK, &set, &oldset);

	if (sc->flags & SPAWN_EMPTY) {
		new_wp->flags |= PANE_EMPTY;
		new_wp->base.mode &= ~MODE_CURSOR;
		new_wp->base.mode |= MODE_CRLF;
		goto complete;
	}
	new_wp->flags &= ~PANE_EMPTY;

	if (getcwd(path, sizeof path) == NULL)
		actual_cwd = NULL;
	else
		actual_cwd = spawn_choose_directory(new_wp, home);

	new_wp->pid = forkpty(&new_wp->fd, new_wp->tty, NULL, &ws);
	if (new_wp->pid == -1) {
		xasprintf(cause, "fork failed: %s", strerror(errno));
		new_wp->fd = -1;
		if (~sc->flags & SPAWN_RESPAWN) {
			layout_detach_pane(w, new_wp);
			window_remove_pane(w, new_wp);
		}
		sigprocmask(SIG_SETMASK, &oldset, NULL);
		environ_free(child);
		if (actual_cwd != NULL && chdir(path) != 0 && (home == NULL || chdir(home) != 0))
			(void)chdir("/");
		return NULL;
	}

	if (new_wp->pid == 0) {
		/* The child: its terminal settings, default signal handling, then the program. */
		if (actual_cwd != NULL)
			environ_set(child, "PWD", 0, "%s", actual_cwd);
		if (tcgetattr(STDIN_FILENO, &now) != 0)
			_exit(1);
		if (s->tio != NULL)
			memcpy(now.c_cc, s->tio->c_cc, sizeof now.c_cc);
		key = (key_code)options_get_number(global_options, "backspace");
		if (key >= 0x7f)
			now.c_cc[VERASE] = '\177';
		else
			now.c_cc[VERASE] = (cc_t)key;
#ifdef IUTF8
		now.c_iflag |= IUTF8;
#endif
		if (tcsetattr(STDIN_FILENO, TCSANOW, &now) != 0)
			_exit(1);

		proc_clear_signals(server_proc, 1);
		closefrom(STDERR_FILENO + 1);
		sigprocmask(SIG_SETMASK, &oldset, NULL);
		log_close();
		environ_push(child);

		if (new_wp->argc >= 2) {
			execvp(new_wp->argv[0], new_wp->argv);
			_exit(1);
		}
		cp = strrchr(new_wp->shell, '/');
		if (cp != NULL && cp[1] != '\0')
			cp++;
		else
			cp = new_wp->shell;
		if (new_wp->argc == 1) {
			execl(new_wp->shell, cp, "-c", new_wp->argv[0], (char *)NULL);
			_exit(1);
		}
		xasprintf(&argv0, "-%s", cp);
		execl(new_wp->shell, argv0, (char *)NULL);
		_exit(1);
	}

	if (actual_cwd != NULL && chdir(path) != 0 && (home == NULL || chdir(home) != 0))
		(void)chdir("/");

complete:
	new_wp->flags &= ~PANE_EXITED;
	sigprocmask(SIG_SETMASK, &oldset, NULL);
	window_pane_start_io(new_wp);
	environ_free(child);

	payload = event_payload_create();
	event_payload_set_session(payload, "session", s);
	event_payload_set_window(payload, "window", w);
	event_payload_set_int(payload, "window_index", sc->wl->idx);
	event_payload_set_pane(payload, "pane", new_wp);
	if (new_wp->argc != 0) {
		cp = cmd_stringify_argv(new_wp->argc, new_wp->argv);
		event_payload_set_string(payload, "pane_command", "%s", cp);
		free(cp);
	} else if (new_wp->shell != NULL)
		event_payload_set_string(payload, "pane_command", "%s", new_wp->shell);
	if (new_wp->cwd != NULL)
		event_payload_set_string(payload, "pane_current_path", "%s", new_wp->cwd);
	if (sc->flags & SPAWN_EMPTY)
		event_payload_set_int(payload, "created_empty", 1);
	if (sc->flags & SPAWN_RESPAWN)
		event_payload_set_int(payload, "created_respawn", 1);
	events_fire("pane-created", payload);

	if (sc->flags & SPAWN_RESPAWN)
		return new_wp;
	if (w->modal == NULL && ((~sc->flags & SPAWN_DETACHED) || w->active == NULL))
		window_set_active_pane(w, new_wp, (~sc->flags & SPAWN_NONOTIFY) != 0);
	if (~sc->flags & SPAWN_NONOTIFY)
		events_fire_window("window-layout-changed", w);
	return new_wp;
}
