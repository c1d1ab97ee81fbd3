// A client's outer terminal: opening it raw, reading its keys, and drawing the client's view
// (the panes of the current window, their borders and the status line) by writing only the
// cells that differ from what the terminal already shows.
#include <sys/ioctl.h>

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/tty_term.h"

static FILE *tty_log_file;

/* Every byte sent to terminals also goes to "vuzi-out-%ld.log" at log levels above 1. */
int
tty_output_log_open(void)
{
	char *path;

	if (log_directory != NULL)
		xasprintf(&path, "%s/vuzi-out-%ld.log", log_directory, (long)getpid());
	else
		xasprintf(&path, "vuzi-out-%ld.log", (long)getpid());
	tty_log_file = log_open_private(path, 0);
	free(path);
	if (tty_log_file == NULL)
		return -1;
	setvbuf(tty_log_file, NULL, _IONBF, 0);
	return 0;
}

void
tty_log_output(const char *data, size_t size)
{
	if (tty_log_file != NULL)
		fwrite(data, 1, size, tty_log_file);
}

static const char *
tty_code(struct tty *tty, const char *name)
{
	int code = tty_term_code_number(name);

	if (tty->term == NULL || code < 0 || !tty_term_has_code(tty->term, code))
		return NULL;
	return tty_term_string(tty->term, code);
}

static void
tty_write_cb(int fd, short, void *arg)
{
	struct tty *tty = (struct tty *)arg;

	size_t before = evbuffer_get_length(tty->out);
	int n = evbuffer_write(tty->out, fd);

	if (n == -1 && errno != EAGAIN && errno != EINTR) {
		tty->discarded += before;
		evbuffer_drain(tty->out, before);
		return;
	}
	if (n > 0)
		tty->written += (size_t)n;
	if (evbuffer_get_length(tty->out) != 0)
		event_add(&tty->event_out, NULL);
}

void
tty_write_raw(struct tty *tty, const char *data, size_t size)
{
	if (tty->fd == -1 || tty->out == NULL || size == 0)
		return;
	evbuffer_add(tty->out, data, size);
	tty_log_output(data, size);
	if (!event_pending(&tty->event_out, EV_WRITE, NULL))
		event_add(&tty->event_out, NULL);
}

void
tty_puts(struct tty *tty, const char *s)
{
	if (s != NULL)
		tty_write_raw(tty, s, strlen(s));
}

static void
tty_key_timer(int, short, void *arg)
{
	struct tty *tty = (struct tty *)arg;
	struct client *c = tty->client;
	key_code key;
	size_t used, len;
	u_char *buf;

	/* The escape time passed: what is left is taken as it stands (a lone ESC). */
	while ((len = evbuffer_get_length(tty->in)) != 0) {
		buf = evbuffer_pullup(tty->in, -1);
		if (tty_keys_reply(tty, buf, len, &used) == 0) {
			evbuffer_drain(tty->in, used);
			continue;
		}
		used = tty_keys_next(buf, len, 1, &key);
		if (used == 0)
			break;
		char raw[64];
		size_t n = used < sizeof raw ? used : sizeof raw;
		memcpy(raw, buf, n);
		evbuffer_drain(tty->in, used);
		server_client_handle_key(c, key, raw, n);
	}
}

static void
tty_read_cb(int fd, short, void *arg)
{
	struct tty *tty = (struct tty *)arg;
	struct client *c = tty->client;
	struct timeval tv;
	key_code key;
	size_t used, len;
	u_char *buf;
	int n;

	n = evbuffer_read(tty->in, fd, -1);
	if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR)) {
		event_del(&tty->event_in);
		return;
	}
	evtimer_del(&tty->key_timer);
	while ((len = evbuffer_get_length(tty->in)) != 0) {
		buf = evbuffer_pullup(tty->in, -1);
		switch (tty_keys_reply(tty, buf, len, &used)) {
		case 0:
			evbuffer_drain(tty->in, used);
			continue;
		case 1:
			used = 0; /* an answer still arriving: wait as for a partial key */
			break;
		default:
			used = tty_keys_next(buf, len, 0, &key);
			break;
		}
		if (used == 0) {
			/* Part of a sequence: wait escape-time for the rest. */
			long long ms = options_get_number(global_options, "escape-time");
			tv.tv_sec = ms / 1000;
			tv.tv_usec = (ms % 1000) * 1000L;
			evtimer_add(&tty->key_timer, &tv);
			break;
		}
		char *raw = (char *)xmalloc(used);
		memcpy(raw, buf, used);
		evbuffer_drain(tty->in, used);
		server_client_handle_key(c, key, raw, used);
		free(raw);
		if (c->flags & CLIENT_DEAD)
			break;
	}
}

int
tty_init(struct tty *tty, struct client *c)
{
	char *cause = NULL;

	if (!isatty(c->fd))
		return -1;
	memset(tty, 0, sizeof *tty);
	tty->client = c;
	tty->fd = c->fd;
	tty->sx = 80;
	tty->sy = 24;
	tty->term = tty_term_build(c->term_name, c->term_caps, c->term_ncaps, &cause);
	if (tty->term == NULL) {
		log_debug("%s: %s", __func__, cause != NULL ? cause : "no terminal description");
		free(cause);
	} else if (tty_features_apply(tty->term, c)) {
		/* Overrides have the last word over what features added. */
		tty_term_run_overrides(tty->term);
	}
	tty->in = evbuffer_new();
	tty->out = evbuffer_new();
	if (tty->in == NULL || tty->out == NULL)
		fatalx("out of memory");
	event_set(&tty->event_in, tty->fd, EV_PERSIST | EV_READ, tty_read_cb, tty);
	event_set(&tty->event_out, tty->fd, EV_WRITE, tty_write_cb, tty);
	evtimer_set(&tty->key_timer, tty_key_timer, tty);
	tty->cx = tty->cy = -1;
	return 0;
}

void
tty_set_size(struct tty *tty, u_int sx, u_int sy, u_int xpixel, u_int ypixel)
{
	tty->sx = sx;
	tty->sy = sy;
	tty->xpixel = xpixel;
	tty->ypixel = ypixel;
}

void
tty_resize(struct tty *tty)
{
	struct winsize ws;
	u_int sx = 80, sy = 24;

	if (tty->fd != -1 && ioctl(tty->fd, TIOCGWINSZ, &ws) != -1) {
		if (ws.ws_col != 0)
			sx = ws.ws_col;
		if (ws.ws_row != 0)
			sy = ws.ws_row;
	}
	log_debug("%s: %s now %ux%u", __func__, tty->client != NULL ? tty->client->name : "",
	    sx, sy);
	tty_set_size(tty, sx, sy, 0, 0);
	/* The terminal is redrawn from nothing at its new size. */
	free(tty->shown);
	tty->shown = NULL;
}

int
tty_open(struct tty *tty, char **cause)
{
	if (tty->term == NULL) {
		xasprintf(cause, "can't use terminal: %s", tty->client->term_name);
		return -1;
	}
	tty->flags |= TTY_OPENED;
	tty_start_tty(tty);
	return 0;
}

void
tty_start_tty(struct tty *tty)
{
	struct termios tio;

	if (tty->fd == -1 || (tty->flags & TTY_STARTED))
		return;
	fd_set_blocking(tty->fd, 0);
	event_add(&tty->event_in, NULL);

	if (tcgetattr(tty->fd, &tty->tio) == 0) {
		memcpy(&tio, &tty->tio, sizeof tio);
		tio.c_iflag &= ~(IXON | IXOFF | ICRNL | INLCR | IGNCR | IMAXBEL | ISTRIP);
		tio.c_iflag |= IGNBRK;
		tio.c_oflag &= ~(OPOST | ONLCR | OCRNL | ONLRET);
		tio.c_lflag &= ~(IEXTEN | ICANON | ECHO | ECHOE | ECHONL | ECHOCTL | ECHOPRT |
		    ECHOKE | ISIG);
		tio.c_cc[VMIN] = 1;
		tio.c_cc[VTIME] = 0;
		if (tcsetattr(tty->fd, TCSANOW, &tio) == 0)
			tcflush(tty->fd, TCOFLUSH);
	}

	tty_puts(tty, tty_code(tty, "smcup"));
	tty_puts(tty, "\033[?2004h");
	if (tty->client->session != NULL &&
	    options_get_number(tty->client->session->options, "mouse"))
		tty_puts(tty, "\033[?1000h\033[?1002h\033[?1006h");
	tty->flags |= TTY_STARTED;
	free(tty->shown);
	tty->shown = NULL;
	tty->cx = tty->cy = -1;
	memcpy(&tty->cell, &grid_default_cell, sizeof tty->cell);
	tty->mode = -1;
}

void
tty_stop_tty(struct tty *tty)
{
	struct winsize ws;

	if (!(tty->flags & TTY_STARTED))
		return;
	tty->flags &= ~TTY_STARTED;
	evtimer_del(&tty->key_timer);
	event_del(&tty->event_in);

	/* Be flexible about discarding output: the terminal may already be gone. */
	if (ioctl(tty->fd, TIOCGWINSZ, &ws) == -1)
		return;
	if (tcsetattr(tty->fd, TCSANOW, &tty->tio) == -1)
		return;

	tty_puts(tty, "\033[?1006l\033[?1002l\033[?1000l\033[?2004l");
	tty_puts(tty, "\033[0m");
	tty_puts(tty, tty_code(tty, "cnorm") != NULL ? tty_code(tty, "cnorm") : "\033[?25h");
	tty_puts(tty, tty_code(tty, "rmcup"));
	/* What is left is written now, blocking: the client restores the terminal next. */
	fd_set_blocking(tty->fd, 1);
	while (evbuffer_get_length(tty->out) != 0) {
		if (evbuffer_write(tty->out, tty->fd) <= 0)
			break;
	}
	fd_set_blocking(tty->fd, 0);
	free(tty->shown);
	tty->shown = NULL;
}

void
tty_close(struct tty *tty)
{
	if (tty->flags & TTY_OPENED) {
		tty_stop_tty(tty);
		tty->flags &= ~TTY_OPENED;
	}
	if (event_initialized(&tty->event_out))
		event_del(&tty->event_out);
	if (event_initialized(&tty->event_in))
		event_del(&tty->event_in);
	if (event_initialized(&tty->key_timer))
		evtimer_del(&tty->key_timer);
	tty->fd = -1;
}

void
tty_free(struct tty *tty)
{
	if (event_initialized(&tty->query_timer))
		evtimer_del(&tty->query_timer);
	tty_close(tty);
	if (tty->term != NULL)
		tty_term_destroy(tty->term);
	tty->term = NULL;
	if (tty->in != NULL)
		evbuffer_free(tty->in);
	if (tty->out != NULL)
		evbuffer_free(tty->out);
	tty->in = tty->out = NULL;
	free(tty->shown);
	tty->shown = NULL;
}

/* After five seconds every query counts as answered: terminals that ignore some never will. */
static void
tty_query_timer(int, short, void *arg)
{
	struct tty *tty = (struct tty *)arg;

	log_debug("%s: start timer fired", tty->client->name != NULL ? tty->client->name : "");
	if ((tty->flags & (TTY_HAVEDA | TTY_HAVEDA2 | TTY_HAVEXDA)) == 0)
		tty_refresh_features(tty);
	tty->flags |= TTY_ALLREPLIES;
}

/* Asks the terminal what it is, so that features it does not declare can be used. */
void
tty_send_requests(struct tty *tty)
{
	struct timeval tv = { 5, 0 };

	if (~tty->flags & TTY_STARTED)
		return;
	if (tty->term == NULL || (~tty_term_flags(tty->term) & TERM_VT100LIKE)) {
		tty->flags |= TTY_ALLREPLIES;
		return;
	}
	if (~tty->flags & TTY_HAVEDA)
		tty_puts(tty, "\033[c");
	if (~tty->flags & TTY_HAVEDA2)
		tty_puts(tty, "\033[>c");
	if (~tty->flags & TTY_HAVEXDA)
		tty_puts(tty, "\033[>q");
	if (~tty->flags & TTY_HAVESYNC)
		tty_puts(tty, "\033[?2026$p");
	if (!event_initialized(&tty->query_timer))
		evtimer_set(&tty->query_timer, tty_query_timer, tty);
	evtimer_add(&tty->query_timer, &tv);
}

/* A device answer may have named features: apply them and draw everything again. */
void
tty_refresh_features(struct tty *tty)
{
	struct client *c = tty->client;

	if (tty->term != NULL && tty_features_apply(tty->term, c))
		tty_term_run_overrides(tty->term);
	/* Turn on what the features may have brought and the options ask for. */
	if (tty->term != NULL && (tty_term_flags(tty->term) & TERM_DECSLRM))
		tty_puts(tty, tty_code(tty, "Enmg"));
	if (options_get_number(global_options, "extended-keys") != 0)
		tty_puts(tty, tty_code(tty, "Eneks"));
	if (options_get_number(global_options, "focus-events"))
		tty_puts(tty, tty_code(tty, "Enfcs"));
	tty_puts(tty, tty_code(tty, "Enesc"));
	server_redraw_client(c);
}

/* How many colours the terminal has: 16 million (RGB), 256, 16 or 8. */
int
tty_colours(struct tty *tty)
{
	int code, n;

	if (tty->term == NULL)
		return 8;
	if (tty_term_flags(tty->term) & TERM_RGBCOLOURS)
		return 0x1000000;
	if (tty_term_flags(tty->term) & TERM_256COLOURS)
		return 256;
	code = tty_term_code_number("colors");
	n = (code >= 0 && tty_term_has_code(tty->term, code)) ? tty_term_number(tty->term, code) : 8;
	if (n >= 256)
		return 256;
	return n >= 16 ? 16 : 8;
}

/* ---- drawing ---- */

/* A colour the terminal can show: RGB to 256, 256 to the 16 basic ones when it must. */
static int
tty_fit_colour(struct tty *tty, int c)
{
	int colours = tty_colours(tty);

	if (c != -1 && (c & COLOUR_FLAG_THEME))
		c = colour_theme_fallback((u_int)(c & 0xff));
	if (c == -1 || COLOUR_DEFAULT(c))
		return c;
	if ((c & COLOUR_FLAG_RGB) && colours < 0x1000000) {
		u_char r, g, b;
		colour_split_rgb(c, &r, &g, &b);
		c = colour_find_rgb(r, g, b);
	}
	if ((c & COLOUR_FLAG_256) && colours < 256) {
		/* The 16 basic colours: the bright ones as 90-97, or plain on 8-colour terminals. */
		c = colour_256to16(c);
		if (c >= 8)
			c = (colours >= 16) ? 90 + (c - 8) : c - 8;
	}
	if (colours < 16 && c >= 90 && c <= 97)
		c -= 60;
	return c;
}

static void
tty_colour_sgr(struct evbuffer *evb, int c, int bg)
{
	u_char r, g, b;

	if (c == -1 || COLOUR_DEFAULT(c))
		evbuffer_add_printf(evb, ";%d", bg ? 49 : 39);
	else if (c & COLOUR_FLAG_RGB) {
		colour_split_rgb(c, &r, &g, &b);
		evbuffer_add_printf(evb, ";%d;2;%u;%u;%u", bg ? 48 : 38, r, g, b);
	} else if (c & COLOUR_FLAG_256)
		evbuffer_add_printf(evb, ";%d;5;%d", bg ? 48 : 38, c & 0xff);
	else if (c >= 90 && c <= 97)
		evbuffer_add_printf(evb, ";%d", c + (bg ? 10 : 0));
	else if (c >= 100 && c <= 107)
		evbuffer_add_printf(evb, ";%d", c - (bg ? 0 : 10));
	else
		evbuffer_add_printf(evb, ";%d", (bg ? 40 : 30) + (c & 7));
}

static void
tty_set_cell(struct tty *tty, struct evbuffer *evb, const struct grid_cell *gc)
{
	int fg = tty_fit_colour(tty, gc->fg), bg = tty_fit_colour(tty, gc->bg);
	u_short attr = gc->attr & ~GRID_ATTR_CHARSET;

	if (attr == tty->cell.attr && fg == tty->cell.fg && bg == tty->cell.bg)
		return;
	evbuffer_add_printf(evb, "\033[0");
	if (attr & GRID_ATTR_BRIGHT)
		evbuffer_add_printf(evb, ";1");
	if (attr & GRID_ATTR_DIM)
		evbuffer_add_printf(evb, ";2");
	if (attr & GRID_ATTR_ITALICS)
		evbuffer_add_printf(evb, ";3");
	if (attr & GRID_ATTR_ALL_UNDERSCORE)
		evbuffer_add_printf(evb, ";4");
	if (attr & GRID_ATTR_BLINK)
		evbuffer_add_printf(evb, ";5");
	if (attr & GRID_ATTR_REVERSE)
		evbuffer_add_printf(evb, ";7");
	if (attr & GRID_ATTR_HIDDEN)
		evbuffer_add_printf(evb, ";8");
	if (attr & GRID_ATTR_STRIKETHROUGH)
		evbuffer_add_printf(evb, ";9");
	if (fg != 8)
		tty_colour_sgr(evb, fg, 0);
	if (bg != 8)
		tty_colour_sgr(evb, bg, 1);
	evbuffer_add_printf(evb, "m");
	tty->cell.attr = attr;
	tty->cell.fg = fg;
	tty->cell.bg = bg;
}

static int
tty_cells_same(const struct grid_cell *a, const struct grid_cell *b)
{
	return (a->attr == b->attr && a->fg == b->fg && a->bg == b->bg &&
	    a->data.size == b->data.size && a->data.width == b->data.width &&
	    (a->flags & GRID_FLAG_PADDING) == (b->flags & GRID_FLAG_PADDING) &&
	    memcmp(a->data.data, b->data.data, a->data.size) == 0);
}

static void
tty_frame_set_text(struct grid_cell *gc, const char *s, const struct grid_cell *style)
{
	memcpy(gc, style, sizeof *gc);
	utf8_copy_record(&gc->data, &grid_default_cell.data);
	size_t n = strlen(s);
	memcpy(gc->data.data, s, n);
	gc->data.size = (u_char)n;
	gc->data.have = (u_char)n;
	gc->data.width = 1;
}

/* Whether a window cell is covered by a visible pane. */
static struct window_pane *
tty_pane_at(struct window *w, u_int x, u_int y)
{
	struct window_pane *wp;

	TAILQ_FOREACH(wp, &w->z_panes, zentry) {
		if (wp->layout_cell == NULL || !window_pane_visible(wp))
			continue;
		if ((int)x >= wp->xoff && (int)x < wp->xoff + (int)wp->sx && (int)y >= wp->yoff &&
		    (int)y < wp->yoff + (int)wp->sy)
			return wp;
	}
	return NULL;
}

static int
tty_is_border(struct window *w, int x, int y)
{
	if (x < 0 || y < 0 || (u_int)x >= w->sx || (u_int)y >= w->sy)
		return 0;
	return tty_pane_at(w, (u_int)x, (u_int)y) == NULL;
}

/* The line-drawing character for a border cell from the borders around it. */
static const char *
tty_border_char(struct window *w, int x, int y)
{
	int u = tty_is_border(w, x, y - 1), d = tty_is_border(w, x, y + 1);
	int l = tty_is_border(w, x - 1, y), r = tty_is_border(w, x + 1, y);

	switch ((u << 3) | (d << 2) | (l << 1) | r) {
	case 0xf:
		return "\342\224\274"; /* ┼ */
	case 0xd:
		return "\342\224\234"; /* ├ */
	case 0xe:
		return "\342\224\244"; /* ┤ */
	case 0x7:
		return "\342\224\254"; /* ┬ */
	case 0xb:
		return "\342\224\264"; /* ┴ */
	case 0x3:
	case 0x2:
	case 0x1:
		return "\342\224\200"; /* ─ */
	case 0x5:
		return "\342\224\214"; /* ┌ */
	case 0x6:
		return "\342\224\220"; /* ┐ */
	case 0x9:
		return "\342\224\224"; /* └ */
	case 0xa:
		return "\342\224\230"; /* ┘ */
	default:
		return "\342\224\202"; /* │ */
	}
}

static int
tty_border_touches(struct window_pane *wp, int x, int y)
{
	if (wp == NULL)
		return 0;
	return (x >= wp->xoff - 1 && x <= wp->xoff + (int)wp->sx && y >= wp->yoff - 1 &&
	    y <= wp->yoff + (int)wp->sy);
}

static void
tty_compose_status(struct client *c, struct grid_cell *row, u_int sx)
{
	struct session *s = c->session;
	struct winlink *wl;
	struct grid_cell style;
	char *text, *item;
	u_int x, i;
	size_t len;

	memcpy(&style, &grid_default_cell, sizeof style);
	style_apply(&style, s->options, "status-style", NULL);
	for (x = 0; x < sx; x++)
		tty_frame_set_text(&row[x], " ", &style);

	xasprintf(&text, "[%s] ", s->name);
	RB_FOREACH(wl, winlinks, &s->windows) {
		xasprintf(&item, "%s%d:%s%s ", text, wl->idx, wl->window->name,
		    window_printable_flags(wl, 0));
		free(text);
		text = item;
	}
	len = strlen(text);
	for (i = 0, x = 0; i < len && x < sx; i++, x++) {
		char ch[2] = { text[i], '\0' };
		if ((u_char)ch[0] < 0x20 || (u_char)ch[0] > 0x7e)
			ch[0] = '_';
		tty_frame_set_text(&row[x], ch, &style);
	}
	free(text);
}

/* Builds what the client should show: one cell per terminal position. */
static void
tty_compose(struct client *c, struct grid_cell *frame, u_int sx, u_int sy, int *cx, int *cy,
    int *cursor)
{
	struct session *s = c->session;
	struct window *w = s->curw->window;
	struct window_pane *wp, *active = w->active;
	struct grid_cell border, active_border, gc;
	u_int x, y, wsy, status;
	int px, py;

	status = (options_get_number(s->options, "status") != 0 && sy > 1) ? 1 : 0;
	int status_top = (status && options_get_number(s->options, "status-position") == 0);
	wsy = sy - status;
	int yoff = status_top ? 1 : 0;

	for (y = 0; y < sy * sx; y++)
		memcpy(&frame[y], &grid_default_cell, sizeof frame[y]);

	memcpy(&border, &grid_default_cell, sizeof border);
	style_apply(&border, w->options, "pane-border-style", NULL);
	memcpy(&active_border, &grid_default_cell, sizeof active_border);
	style_apply(&active_border, w->options, "pane-active-border-style", NULL);

	for (y = 0; y < wsy; y++) {
		for (x = 0; x < sx; x++) {
			struct grid_cell *out = &frame[(y + yoff) * sx + x];
			if (x >= w->sx || y >= w->sy)
				continue;
			wp = tty_pane_at(w, x, y);
			if (wp != NULL) {
				px = (int)x - wp->xoff;
				py = (int)y - wp->yoff;
				grid_view_get_cell(wp->screen->grid, (u_int)px, (u_int)py, &gc);
				if (gc.flags & GRID_FLAG_PADDING) {
					memcpy(out, &gc, sizeof *out);
					continue;
				}
				/* A wide character cut by the pane's edge shows as a space. */
				if (gc.data.width == 2 && (u_int)px + 1 >= wp->sx)
					utf8_set_byte(&gc.data, ' ');
				/* A cell a mode has selected shows in the selection's style. */
				if (!(gc.flags & GRID_FLAG_SELECTED) ||
				    !screen_select_cell(wp->screen, out, &gc))
					memcpy(out, &gc, sizeof *out);
				continue;
			}
			if (!tty_is_border(w, (int)x, (int)y))
				continue;
			tty_frame_set_text(out, tty_border_char(w, (int)x, (int)y),
			    tty_border_touches(active, (int)x, (int)y) &&
			    window_count_panes(w, 0) > 1 ? &active_border : &border);
		}
	}
	if (status)
		tty_compose_status(c, &frame[(status_top ? 0 : wsy) * sx], sx);

	*cursor = 0;
	if (active != NULL && (active->screen->mode & MODE_CURSOR)) {
		*cx = active->xoff + (int)active->screen->cx;
		*cy = active->yoff + (int)active->screen->cy + yoff;
		if (*cx >= 0 && *cy >= 0 && (u_int)*cx < sx && (u_int)*cy < sy &&
		    (u_int)active->screen->cx < active->sx && active->screen->cy < active->sy)
			*cursor = 1;
	}
	if (!*cursor) {
		*cx = 0;
		*cy = 0;
	}
}

void
tty_draw_client(struct client *c, int full)
{
	struct tty *tty = &c->tty;
	struct grid_cell *frame;
	struct evbuffer *evb;
	u_int sx = tty->sx, sy = tty->sy, x, y;
	int cx, cy, cursor, at_x = -1, at_y = -1;
	const char *cup;

	if (c->session == NULL || c->session->curw == NULL || !(tty->flags & TTY_STARTED))
		return;
	if (sx == 0 || sy == 0)
		return;

	frame = (struct grid_cell *)xcalloc((size_t)sx * sy, sizeof *frame);
	tty_compose(c, frame, sx, sy, &cx, &cy, &cursor);

	evb = evbuffer_new();
	if (evb == NULL)
		fatalx("out of memory");
	if (full || tty->shown == NULL || tty->shown_sx != sx || tty->shown_sy != sy) {
		free(tty->shown);
		tty->shown = NULL;
		evbuffer_add_printf(evb, "\033[0m\033[H\033[2J");
		memcpy(&tty->cell, &grid_default_cell, sizeof tty->cell);
	}
	/* Hide the cursor while drawing. */
	evbuffer_add_printf(evb, "\033[?25l");

	for (y = 0; y < sy; y++) {
		for (x = 0; x < sx; x++) {
			struct grid_cell *gc = &frame[y * sx + x];
			struct grid_cell *was = tty->shown != NULL ? &tty->shown[y * sx + x] : NULL;

			if (gc->flags & GRID_FLAG_PADDING)
				continue;
			if (was != NULL && tty_cells_same(gc, was)) {
				/* A wide character whose right half changed is written again. */
				if (gc->data.width != 2 || x + 1 >= sx ||
				    tty_cells_same(&frame[y * sx + x + 1], &tty->shown[y * sx + x + 1]))
					continue;
			}
			if (was == NULL && gc->data.size == 1 && gc->data.data[0] == ' ' &&
			    gc->attr == 0 && COLOUR_DEFAULT(gc->fg) && COLOUR_DEFAULT(gc->bg))
				continue; /* the screen was just cleared */
			if (gc->data.width == 2 && x + 1 >= sx)
				continue;
			if (at_x != (int)x || at_y != (int)y)
				evbuffer_add_printf(evb, "\033[%u;%uH", y + 1, x + 1);
			tty_set_cell(tty, evb, gc);
			if (gc->data.size == 0 || gc->data.width == 0)
				evbuffer_add(evb, " ", 1);
			else
				evbuffer_add(evb, gc->data.data, gc->data.size);
			at_x = (int)x + (gc->data.width == 2 ? 2 : 1);
			at_y = (int)y;
			/* After the last column the terminal's cursor position is uncertain. */
			if ((u_int)at_x >= sx)
				at_x = at_y = -1;
		}
	}
	cup = NULL;
	(void)cup;
	evbuffer_add_printf(evb, "\033[%d;%dH", cy + 1, cx + 1);
	if (cursor)
		evbuffer_add_printf(evb, "\033[?25h");

	free(tty->shown);
	tty->shown = frame;
	tty->shown_sx = sx;
	tty->shown_sy = sy;

	size_t len = evbuffer_get_length(evb);
	tty_write_raw(tty, (const char *)evbuffer_pullup(evb, -1), len);
	evbuffer_free(evb);
}
