// Control clients. Lines and pane output leave in the order they were produced: while pane
// output waits, later lines queue behind it as blocks. Pane data is copied out of the pane's
// own buffer only when the client's write buffer has room, and busy panes share that room.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "guest/linux/multiplexer/control.h"
#include "guest/linux/multiplexer/monitor.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/vuzi_main.h"
#include "guest/linux/multiplexer/window.h"

/* The compatibility header has no C++ guards of its own. */
extern "C" {
#include <event2/bufferevent_compat.h>
}

uint64_t (*control_clock)(void) = get_timer;

#define CONTROL_BUFFER_LOW 512
#define CONTROL_BUFFER_HIGH 8192
#define CONTROL_WRITE_MINIMUM 32
#define CONTROL_MAXIMUM_AGE 300000

#define CONTROL_PANE_OFF 0x1
#define CONTROL_PANE_PAUSED 0x2

struct control_block {
	size_t size;
	char *line;
	uint64_t t;
	TAILQ_ENTRY(control_block) entry;
	TAILQ_ENTRY(control_block) all_entry;
};
TAILQ_HEAD(control_blocks, control_block);

struct control_pane {
	u_int pane;
	size_t offset;
	size_t queued;
	int flags;
	int pending_flag;
	TAILQ_ENTRY(control_pane) pending_entry;
	struct control_blocks blocks;
	RB_ENTRY(control_pane) entry;
};
RB_HEAD(control_panes, control_pane);

struct control_window_size {
	u_int window;
	u_int sx;
	u_int sy;
	RB_ENTRY(control_window_size) entry;
};
RB_HEAD(control_window_sizes, control_window_size);

struct control_state {
	struct control_panes panes;
	struct control_window_sizes window_sizes;
	TAILQ_HEAD(, control_pane) pending_list;
	u_int pending_count;
	struct control_blocks all_blocks;
	size_t reply_bytes;
	struct bufferevent *read_event;
	struct bufferevent *write_event;
	struct monitor *subs;
	int block_depth;
	TAILQ_HEAD(, control_deferred) deferred;
	size_t scanned; /* bytes of the read buffer known to hold no LF */
};

struct control_deferred {
	char *line;
	TAILQ_ENTRY(control_deferred) entry;
};

static int
control_pane_cmp(struct control_pane *cp1, struct control_pane *cp2)
{
	if (cp1->pane < cp2->pane)
		return -1;
	return cp1->pane > cp2->pane;
}
RB_GENERATE(control_panes, control_pane, entry, control_pane_cmp)

static int
control_window_size_cmp(struct control_window_size *a, struct control_window_size *b)
{
	if (a->window < b->window)
		return -1;
	return a->window > b->window;
}
RB_GENERATE(control_window_sizes, control_window_size, entry, control_window_size_cmp)

static struct control_state *
control_get(struct client *c)
{
	return c->control_state;
}

/* ---- blocks ---- */

static void
control_free_block(struct control_state *cs, struct control_block *cb)
{
	free(cb->line);
	TAILQ_REMOVE(&cs->all_blocks, cb, all_entry);
	free(cb);
}

static void
control_discard_pane(struct client *c, struct control_pane *cp)
{
	struct control_state *cs = control_get(c);
	struct control_block *cb, *cb1;

	TAILQ_FOREACH_SAFE(cb, &cp->blocks, entry, cb1) {
		TAILQ_REMOVE(&cp->blocks, cb, entry);
		control_free_block(cs, cb);
	}
}

static struct control_pane *
control_get_pane(struct client *c, struct window_pane *wp)
{
	struct control_state *cs = control_get(c);
	struct control_pane cp;

	cp.pane = wp->id;
	return RB_FIND(control_panes, &cs->panes, &cp);
}

static struct control_pane *
control_add_pane(struct client *c, struct window_pane *wp)
{
	struct control_state *cs = control_get(c);
	struct control_pane *cp;

	if ((cp = control_get_pane(c, wp)) != NULL)
		return cp;
	cp = (struct control_pane *)xcalloc(1, sizeof *cp);
	cp->pane = wp->id;
	RB_INSERT(control_panes, &cs->panes, cp);
	cp->offset = wp->offset;
	cp->queued = wp->offset;
	TAILQ_INIT(&cp->blocks);
	return cp;
}

/* The end of what the pane has read: everything written by its program so far. */
static size_t
control_pane_end(struct window_pane *wp)
{
	size_t size = 0;

	if (wp->event != NULL)
		size = evbuffer_get_length(bufferevent_get_input(wp->event));
	return (size_t)wp->base_offset + size;
}

static void
control_pane_to_end(struct control_pane *cp, struct window_pane *wp)
{
	cp->offset = cp->queued = control_pane_end(wp);
}

/* ---- writing lines ---- */

static void
control_flush_all_blocks(struct client *c)
{
	struct control_state *cs = control_get(c);
	struct control_block *cb, *cb1;
	struct evbuffer *message = bufferevent_get_output(cs->write_event);

	TAILQ_FOREACH_SAFE(cb, &cs->all_blocks, all_entry, cb1) {
		if (cb->size != 0)
			break;
		log_debug("%s: %s: flushing line: %s", __func__, c->name, cb->line);
		evbuffer_add(message, cb->line, strlen(cb->line));
		evbuffer_add(message, "\n", 1);
		cs->reply_bytes -= strlen(cb->line) + 1;
		control_free_block(cs, cb);
	}
}

static void
control_write_line(struct client *c, char *line)
{
	struct control_state *cs = control_get(c);
	struct control_block *cb;
	struct evbuffer *evb = bufferevent_get_output(cs->write_event);
	size_t len = strlen(line), total;

	if (c->flags & CLIENT_REPLIESDROPPED) {
		free(line);
		return;
	}
	total = evbuffer_get_length(evb) + len + cs->reply_bytes + 1;
	if (total >= CONTROL_MAXIMUM_REPLIES) {
		log_debug("%s: %s: %zu bytes of replies buffered", __func__, c->name, total);
		if (~c->flags & CLIENT_EXIT) {
			free(c->exit_message);
			c->exit_message = xstrdup("too far behind");
			c->flags |= CLIENT_EXIT;
			control_discard(c);
		}
		c->flags |= CLIENT_REPLIESDROPPED;
		free(line);
		return;
	}
	if (!TAILQ_EMPTY(&cs->all_blocks)) {
		cb = (struct control_block *)xcalloc(1, sizeof *cb);
		cb->line = line;
		cb->t = control_clock();
		TAILQ_INSERT_TAIL(&cs->all_blocks, cb, all_entry);
		cs->reply_bytes += len + 1;
		bufferevent_enable(cs->write_event, EV_WRITE);
		return;
	}
	log_debug("%s: %s: writing line: %s", __func__, c->name, line);
	evbuffer_add(evb, line, len);
	evbuffer_add(evb, "\n", 1);
	bufferevent_enable(cs->write_event, EV_WRITE);
	free(line);
}

void
control_write(struct client *c, const char *fmt, ...)
{
	va_list ap;
	char *line;

	if (control_get(c) == NULL)
		return;
	va_start(ap, fmt);
	xvasprintf(&line, fmt, ap);
	va_end(ap);
	control_write_line(c, line);
}

void
control_notify_write(struct client *c, const char *fmt, ...)
{
	struct control_state *cs = control_get(c);
	struct control_deferred *cd;
	va_list ap;
	char *line;

	if (cs == NULL)
		return;
	va_start(ap, fmt);
	xvasprintf(&line, fmt, ap);
	va_end(ap);
	if (cs->block_depth > 0) {
		cd = (struct control_deferred *)xcalloc(1, sizeof *cd);
		cd->line = line;
		TAILQ_INSERT_TAIL(&cs->deferred, cd, entry);
		return;
	}
	control_write_line(c, line);
}

void
control_write_guard(struct client *c, const char *guard, long t, u_int number, int flags)
{
	struct control_state *cs = control_get(c);
	struct control_deferred *cd, *cd1;

	if (cs == NULL)
		return;
	if (strcmp(guard, "begin") == 0)
		cs->block_depth++;
	control_write(c, "%%%s %ld %u %d", guard, t, number, flags);
	if (strcmp(guard, "begin") != 0 && cs->block_depth > 0) {
		if (--cs->block_depth == 0) {
			TAILQ_FOREACH_SAFE(cd, &cs->deferred, entry, cd1) {
				TAILQ_REMOVE(&cs->deferred, cd, entry);
				control_write_line(c, cd->line);
				free(cd);
			}
		}
	}
}

/* ---- pane output ---- */

static int
control_window_pane(struct client *c, struct window_pane *wp)
{
	if (c->session == NULL)
		return 0;
	return winlink_find_by_window_id(&c->session->windows, wp->window->id) != NULL;
}

/* Pauses a pane whose oldest block is too old, or ends a client that is too far behind. */
static int
control_check_age(struct client *c, struct window_pane *wp, struct control_pane *cp)
{
	struct control_block *cb;
	uint64_t t, age;

	cb = TAILQ_FIRST(&cp->blocks);
	if (cb == NULL)
		return 0;
	t = control_clock();
	if (cb->t >= t)
		return 0;
	age = t - cb->t;
	log_debug("%s: %s: %%%u is %llu behind", __func__, c->name, wp->id,
	    (unsigned long long)age);

	if (c->flags & CLIENT_PAUSEAFTER) {
		if (age < c->pause_age)
			return 0;
		cp->flags |= CONTROL_PANE_PAUSED;
		control_discard_pane(c, cp);
		control_notify_write(c, "%%pause %%%u", wp->id);
	} else {
		if (age < CONTROL_MAXIMUM_AGE)
			return 0;
		free(c->exit_message);
		c->exit_message = xstrdup("too far behind");
		c->flags |= CLIENT_EXIT;
		control_discard(c);
	}
	return 1;
}

void
control_write_output(struct client *c, struct window_pane *wp)
{
	struct control_state *cs = control_get(c);
	struct control_pane *cp;
	struct control_block *cb;
	size_t new_size, end;

	if (cs == NULL || !control_window_pane(c, wp))
		return;

	if (c->flags & (CLIENT_EXIT | CLIENT_SUSPENDED | CLIENT_DEAD | CLIENT_NOOUTPUT)) {
		if ((cp = control_get_pane(c, wp)) != NULL) {
			log_debug("%s: %s: ignoring pane %%%u", __func__, c->name, wp->id);
			control_pane_to_end(cp, wp);
		}
		return;
	}
	cp = control_add_pane(c, wp);
	if (cp->flags & (CONTROL_PANE_OFF | CONTROL_PANE_PAUSED)) {
		log_debug("%s: %s: ignoring pane %%%u", __func__, c->name, wp->id);
		control_pane_to_end(cp, wp);
		return;
	}
	if (control_check_age(c, wp, cp))
		return;

	end = control_pane_end(wp);
	new_size = end > cp->queued ? end - cp->queued : 0;
	if (new_size == 0)
		return;
	cp->queued += new_size;

	cb = (struct control_block *)xcalloc(1, sizeof *cb);
	cb->size = new_size;
	cb->t = control_clock();
	TAILQ_INSERT_TAIL(&cs->all_blocks, cb, all_entry);
	TAILQ_INSERT_TAIL(&cp->blocks, cb, entry);
	log_debug("%s: %s: new output block of %zu for %%%u", __func__, c->name, cb->size,
	    wp->id);

	if (!cp->pending_flag) {
		log_debug("%s: %s: %%%u now pending", __func__, c->name, wp->id);
		TAILQ_INSERT_TAIL(&cs->pending_list, cp, pending_entry);
		cp->pending_flag = 1;
		cs->pending_count++;
	}
	bufferevent_enable(cs->write_event, EV_WRITE);
	/*
	 * The write callback runs only after bytes were written; with nothing buffered it must be
	 * asked for. Deferred, so that every pane read in this turn of the loop shares the pass.
	 */
	bufferevent_trigger(cs->write_event, EV_WRITE, BEV_TRIG_DEFER_CALLBACKS);
}

/*
 * Appends pane bytes with every byte below 0x20 and the backslash as a backslash and three
 * octal digits; everything else, UTF-8 included, goes as it is. Runs of plain bytes are added
 * whole: this is the path all pane output takes to a control client.
 */
static void
control_append_data(struct evbuffer *message, const u_char *data, size_t size)
{
	size_t start = 0, i;
	char octal[4];

	for (i = 0; i < size; i++) {
		if (data[i] >= ' ' && data[i] != '\\')
			continue;
		if (i != start)
			evbuffer_add(message, data + start, i - start);
		octal[0] = '\\';
		octal[1] = (char)('0' + (data[i] >> 6));
		octal[2] = (char)('0' + ((data[i] >> 3) & 7));
		octal[3] = (char)('0' + (data[i] & 7));
		evbuffer_add(message, octal, 4);
		start = i + 1;
	}
	if (i != start)
		evbuffer_add(message, data + start, i - start);
}

static struct evbuffer *
control_start_output(struct client *c, struct window_pane *wp, struct control_block *cb)
{
	struct evbuffer *message;
	uint64_t t, age = 0;

	message = evbuffer_new();
	if (message == NULL)
		fatalx("out of memory");
	if (c->flags & CLIENT_PAUSEAFTER) {
		t = control_clock();
		if (cb->t < t)
			age = t - cb->t;
		evbuffer_add_printf(message, "%%extended-output %%%u %llu : ", wp->id,
		    (unsigned long long)age);
	} else
		evbuffer_add_printf(message, "%%output %%%u ", wp->id);
	return message;
}

static void
control_finish_output(struct client *c, struct evbuffer *message)
{
	struct control_state *cs = control_get(c);

	evbuffer_add(message, "\n", 1);
	if (log_get_level() != 0) {
		size_t size = evbuffer_get_length(message);
		log_debug("%s: %s: %.*s", __func__, c->name, (int)size - 1,
		    (const char *)evbuffer_pullup(message, -1));
	}
	bufferevent_write_buffer(cs->write_event, message);
	evbuffer_free(message);
}

/* Writes up to limit bytes of one pane's waiting output; 1 when the pane has none left. */
static int
control_write_pending(struct client *c, struct control_pane *cp, size_t limit)
{
	struct control_state *cs = control_get(c);
	struct window_pane *wp = NULL;
	struct evbuffer *message = NULL;
	struct control_block *cb, *cb1;
	size_t used = 0, size, available;
	const u_char *new_data;

	if (c->session != NULL)
		wp = window_pane_find_by_id(cp->pane);
	if (wp == NULL || wp->fd == -1 || wp->event == NULL || !control_window_pane(c, wp)) {
		TAILQ_FOREACH_SAFE(cb, &cp->blocks, entry, cb1) {
			TAILQ_REMOVE(&cp->blocks, cb, entry);
			control_free_block(cs, cb);
		}
		control_flush_all_blocks(c);
		return 1;
	}

	while (used != limit && !TAILQ_EMPTY(&cp->blocks)) {
		if (control_check_age(c, wp, cp)) {
			if (message != NULL)
				evbuffer_free(message);
			message = NULL;
			break;
		}
		cb = TAILQ_FIRST(&cp->blocks);
		size = cb->size;
		if (size > limit - used)
			size = limit - used;
		log_debug("%s: %s: output block %zu (age %llu) for %%%u (used %zu/%zu)", __func__,
		    c->name, cb->size, (unsigned long long)(control_clock() - cb->t), cp->pane,
		    used, limit);

		if (message == NULL)
			message = control_start_output(c, wp, cb);
		new_data = window_pane_get_new_data(wp, &cp->offset, &available);
		if (available == 0) {
			/* The blocks claim more than the pane still holds: nothing left to send. */
			control_discard_pane(c, cp);
			break;
		}
		if (size > available)
			size = available;
		control_append_data(message, new_data, size);
		window_pane_update_used_data(wp, &cp->offset, size);

		cb->size -= size;
		if (cb->size == 0) {
			TAILQ_REMOVE(&cp->blocks, cb, entry);
			control_free_block(cs, cb);

			cb = TAILQ_FIRST(&cs->all_blocks);
			if (cb != NULL && cb->size == 0) {
				if (message != NULL) {
					control_finish_output(c, message);
					message = NULL;
				}
				control_flush_all_blocks(c);
			}
		}
		used += size;
	}
	if (message != NULL)
		control_finish_output(c, message);
	return TAILQ_EMPTY(&cp->blocks);
}

static void
control_write_callback(struct bufferevent *, void *data)
{
	struct client *c = (struct client *)data;
	struct control_state *cs = control_get(c);
	struct control_pane *cp, *cp1;
	struct evbuffer *evb = bufferevent_get_output(cs->write_event);
	size_t space, limit;

	control_flush_all_blocks(c);

	while (evbuffer_get_length(evb) < CONTROL_BUFFER_HIGH) {
		if (cs->pending_count == 0)
			break;
		space = CONTROL_BUFFER_HIGH - evbuffer_get_length(evb);
		log_debug("%s: %s: %zu bytes available, %u panes", __func__, c->name, space,
		    cs->pending_count);

		limit = (space / cs->pending_count / 3);
		if (limit < CONTROL_WRITE_MINIMUM)
			limit = CONTROL_WRITE_MINIMUM;

		TAILQ_FOREACH_SAFE(cp, &cs->pending_list, pending_entry, cp1) {
			if (evbuffer_get_length(evb) >= CONTROL_BUFFER_HIGH)
				break;
			if (!control_write_pending(c, cp, limit))
				continue;
			TAILQ_REMOVE(&cs->pending_list, cp, pending_entry);
			cp->pending_flag = 0;
			cs->pending_count--;
		}
	}
	if (evbuffer_get_length(evb) == 0)
		bufferevent_disable(cs->write_event, EV_WRITE);
}

/* ---- reading command lines ---- */

static enum cmd_retval
control_error(struct cmdq_item *item, void *data)
{
	struct client *c = cmdq_get_client(item);
	char *error = (char *)data;

	cmdq_guard(item, "begin", 1);
	control_write(c, "parse error: %s", error);
	cmdq_guard(item, "error", 1);
	free(error);
	return CMD_RETURN_NORMAL;
}

static void
control_error_callback(struct bufferevent *, short, void *data)
{
	struct client *c = (struct client *)data;

	c->flags |= CLIENT_EXIT;
}

static void
control_read_callback(struct bufferevent *bufev, void *data)
{
	struct client *c = (struct client *)data;
	struct control_state *cs = control_get(c);
	struct evbuffer *buffer = bufferevent_get_input(bufev);
	struct cmdq_state *state;
	struct cmd_parse_result *pr;
	char *line, *error;

	for (;;) {
		/* Search on from where the last search stopped: a long line costs one pass. */
		struct evbuffer_ptr start, eol;
		size_t eol_len, length;

		evbuffer_ptr_set(buffer, &start, cs->scanned, EVBUFFER_PTR_SET);
		eol = evbuffer_search_eol(buffer, &start, &eol_len, EVBUFFER_EOL_LF);
		if (eol.pos < 0) {
			cs->scanned = evbuffer_get_length(buffer);
			break;
		}
		length = (size_t)eol.pos;
		line = (char *)xmalloc(length + 1);
		evbuffer_remove(buffer, line, length);
		line[length] = '\0';
		evbuffer_drain(buffer, eol_len);
		cs->scanned = 0;

		log_debug("%s: %s: %s", __func__, c->name, line);
		if (*line == '\0') {
			free(line);
			c->flags |= CLIENT_EXIT;
			bufferevent_disable(bufev, EV_READ);
			break;
		}

		state = cmdq_new_state(NULL, NULL, CMDQ_STATE_CONTROL);
		pr = cmd_parse_from_string(line, NULL);
		switch (pr->status) {
		case CMD_PARSE_ERROR:
			error = pr->error;
			cmdq_append(c, cmdq_get_callback(control_error, error));
			break;
		case CMD_PARSE_SUCCESS:
			cmdq_append(c, cmdq_get_command(pr->cmdlist, state));
			cmd_list_free(pr->cmdlist);
			break;
		}
		cmdq_free_state(state);
		free(line);
	}

	/* A line that never ends would hold the server's memory: an input error, as on EOF. */
	if (evbuffer_get_length(buffer) > CONTROL_MAXIMUM_LINE) {
		log_debug("%s: %s: command line too long", __func__, c->name);
		evbuffer_drain(buffer, evbuffer_get_length(buffer));
		cs->scanned = 0;
		bufferevent_disable(bufev, EV_READ);
		c->flags |= CLIENT_EXIT;
	}
}

/* ---- subscriptions ---- */

static void
control_subscription_changed(struct monitor_report_record *rr, void *data)
{
	struct client *c = (struct client *)data;
	struct session *s = rr->session;

	if (s == NULL)
		return;
	if (rr->wp != NULL && rr->wl != NULL) {
		control_notify_write(c, "%%subscription-changed %s $%u @%u %u %%%u : %s", rr->name,
		    s->id, rr->wl->window->id, rr->wl->idx, rr->wp->id, rr->value);
	} else if (rr->wl != NULL) {
		control_notify_write(c, "%%subscription-changed %s $%u @%u %u - : %s", rr->name,
		    s->id, rr->wl->window->id, rr->wl->idx, rr->value);
	} else {
		control_notify_write(c, "%%subscription-changed %s $%u - - - : %s", rr->name, s->id,
		    rr->value);
	}
}

void
control_add_sub(struct client *c, const char *name, enum monitor_kind kind, int id,
    const char *format)
{
	struct control_state *cs = control_get(c);

	if (cs != NULL)
		monitor_add(cs->subs, name, kind, id, format, MONITOR_REPORT_FIRST);
}

void
control_remove_sub(struct client *c, const char *name)
{
	struct control_state *cs = control_get(c);

	if (cs != NULL)
		monitor_remove(cs->subs, name);
}

/* ---- lifecycle ---- */

void
control_start(struct client *c)
{
	struct control_state *cs;

	if (c->flags & CLIENT_CONTROLCONTROL) {
		close(c->out_fd);
		c->out_fd = -1;
	} else
		fd_set_blocking(c->out_fd, 0);
	fd_set_blocking(c->fd, 0);

	cs = (struct control_state *)xcalloc(1, sizeof *cs);
	c->control_state = cs;
	RB_INIT(&cs->panes);
	RB_INIT(&cs->window_sizes);
	TAILQ_INIT(&cs->pending_list);
	TAILQ_INIT(&cs->all_blocks);
	TAILQ_INIT(&cs->deferred);
	cs->subs = monitor_list_create(c, control_subscription_changed, c);

	cs->read_event = bufferevent_new(c->fd, control_read_callback, control_write_callback,
	    control_error_callback, c);
	if (cs->read_event == NULL)
		fatalx("out of memory");

	if (c->flags & CLIENT_CONTROLCONTROL)
		cs->write_event = cs->read_event;
	else {
		cs->write_event = bufferevent_new(c->out_fd, NULL, control_write_callback,
		    control_error_callback, c);
		if (cs->write_event == NULL)
			fatalx("out of memory");
	}
	bufferevent_setwatermark(cs->write_event, EV_WRITE, CONTROL_BUFFER_LOW, 0);

	if (c->flags & CLIENT_CONTROLCONTROL) {
		bufferevent_write(cs->write_event, "\033P1000p", 7);
		bufferevent_enable(cs->write_event, EV_WRITE);
	}
}

void
control_ready(struct client *c)
{
	struct control_state *cs = control_get(c);

	if (cs != NULL)
		bufferevent_enable(cs->read_event, EV_READ);
}

void
control_discard(struct client *c)
{
	struct control_state *cs = control_get(c);
	struct control_pane *cp;

	if (cs == NULL)
		return;
	RB_FOREACH(cp, control_panes, &cs->panes)
		control_discard_pane(c, cp);
	bufferevent_disable(cs->read_event, EV_READ);
}

void
control_discard_all(struct client *c)
{
	struct control_state *cs = control_get(c);
	struct control_block *cb, *cb1;

	if (cs == NULL)
		return;
	control_discard(c);
	TAILQ_FOREACH_SAFE(cb, &cs->all_blocks, all_entry, cb1)
		control_free_block(cs, cb);
	cs->reply_bytes = 0;
	bufferevent_disable(cs->write_event, EV_WRITE);
}

int
control_all_done(struct client *c)
{
	struct control_state *cs = control_get(c);

	if (cs == NULL)
		return 1;
	if (!TAILQ_EMPTY(&cs->all_blocks))
		return 0;
	return evbuffer_get_length(bufferevent_get_output(cs->write_event)) == 0;
}

void
control_stop(struct client *c)
{
	struct control_state *cs = control_get(c);
	struct control_pane *cp, *cp1;
	struct control_window_size *cws, *cws1;
	struct control_block *cb, *cb1;
	struct control_deferred *cd, *cd1;

	if (cs == NULL)
		return;
	monitor_destroy(cs->subs);
	TAILQ_FOREACH_SAFE(cd, &cs->deferred, entry, cd1) {
		TAILQ_REMOVE(&cs->deferred, cd, entry);
		free(cd->line);
		free(cd);
	}
	if (~c->flags & CLIENT_CONTROLCONTROL)
		bufferevent_free(cs->write_event);
	bufferevent_free(cs->read_event);

	RB_FOREACH_SAFE(cp, control_panes, &cs->panes, cp1) {
		control_discard_pane(c, cp);
		RB_REMOVE(control_panes, &cs->panes, cp);
		free(cp);
	}
	RB_FOREACH_SAFE(cws, control_window_sizes, &cs->window_sizes, cws1) {
		RB_REMOVE(control_window_sizes, &cs->window_sizes, cws);
		free(cws);
	}
	TAILQ_FOREACH_SAFE(cb, &cs->all_blocks, all_entry, cb1)
		control_free_block(cs, cb);
	free(cs);
	c->control_state = NULL;
}

/* ---- per-pane flow control ---- */

int
control_pane_offset(struct client *c, struct window_pane *wp, size_t *offset, int *off)
{
	struct control_state *cs = control_get(c);
	struct control_pane *cp;

	*off = 0;
	if (cs == NULL || (c->flags & CLIENT_NOOUTPUT))
		return 0;
	cp = control_get_pane(c, wp);
	if (cp == NULL || (cp->flags & CONTROL_PANE_PAUSED))
		return 0;
	if (cp->flags & CONTROL_PANE_OFF) {
		*off = 1;
		return 0;
	}
	*off = evbuffer_get_length(bufferevent_get_output(cs->write_event)) >= CONTROL_BUFFER_LOW;
	*offset = cp->offset;
	return 1;
}

void
control_set_pane_on(struct client *c, struct window_pane *wp)
{
	struct control_pane *cp;

	if (control_get(c) == NULL)
		return;
	cp = control_get_pane(c, wp);
	if (cp != NULL && (cp->flags & CONTROL_PANE_OFF)) {
		cp->flags &= ~CONTROL_PANE_OFF;
		control_pane_to_end(cp, wp);
	}
}

void
control_set_pane_off(struct client *c, struct window_pane *wp)
{
	struct control_pane *cp;

	if (control_get(c) == NULL)
		return;
	cp = control_add_pane(c, wp);
	control_discard_pane(c, cp);
	cp->flags |= CONTROL_PANE_OFF;
	control_pane_to_end(cp, wp);
}

void
control_pause_pane(struct client *c, struct window_pane *wp)
{
	struct control_pane *cp;

	if (control_get(c) == NULL)
		return;
	cp = control_add_pane(c, wp);
	if (cp->flags & CONTROL_PANE_PAUSED)
		return;
	cp->flags |= CONTROL_PANE_PAUSED;
	control_discard_pane(c, cp);
	control_notify_write(c, "%%pause %%%u", wp->id);
}

void
control_continue_pane(struct client *c, struct window_pane *wp)
{
	struct control_pane *cp;

	if (control_get(c) == NULL)
		return;
	cp = control_get_pane(c, wp);
	if (cp != NULL && (cp->flags & CONTROL_PANE_PAUSED)) {
		cp->flags &= ~CONTROL_PANE_PAUSED;
		control_pane_to_end(cp, wp);
		control_notify_write(c, "%%continue %%%u", wp->id);
	}
}

void
control_reset_pane(struct client *c, struct window_pane *wp)
{
	struct control_pane *cp;

	if (control_get(c) == NULL || (cp = control_get_pane(c, wp)) == NULL)
		return;
	control_discard_pane(c, cp);
	control_pane_to_end(cp, wp);
}

void
control_reset_offsets(struct client *c)
{
	struct control_state *cs = control_get(c);
	struct control_pane *cp, *cp1;

	if (cs == NULL)
		return;
	RB_FOREACH_SAFE(cp, control_panes, &cs->panes, cp1) {
		control_discard_pane(c, cp);
		RB_REMOVE(control_panes, &cs->panes, cp);
		free(cp);
	}
	TAILQ_INIT(&cs->pending_list);
	cs->pending_count = 0;
}

/* ---- window sizes ---- */

static struct control_window_size *
control_find_window_size(struct control_state *cs, u_int window)
{
	struct control_window_size find;

	find.window = window;
	return RB_FIND(control_window_sizes, &cs->window_sizes, &find);
}

void
control_set_window_size(struct client *c, u_int window, u_int sx, u_int sy)
{
	struct control_state *cs = control_get(c);
	struct control_window_size *cws;

	if (cs == NULL)
		return;
	if ((cws = control_find_window_size(cs, window)) == NULL) {
		cws = (struct control_window_size *)xcalloc(1, sizeof *cws);
		cws->window = window;
		RB_INSERT(control_window_sizes, &cs->window_sizes, cws);
	}
	cws->sx = sx;
	cws->sy = sy;
}

int
control_get_window_size(struct client *c, u_int window, u_int *sx, u_int *sy)
{
	struct control_state *cs = control_get(c);
	struct control_window_size *cws;

	if (cs == NULL || (cws = control_find_window_size(cs, window)) == NULL)
		return 0;
	*sx = cws->sx;
	*sy = cws->sy;
	return 1;
}

void
control_remove_window_size(struct client *c, u_int window)
{
	struct control_state *cs = control_get(c);
	struct control_window_size *cws;

	if (cs != NULL && (cws = control_find_window_size(cs, window)) != NULL) {
		RB_REMOVE(control_window_sizes, &cs->window_sizes, cws);
		free(cws);
	}
}

/* ---- client side ---- */

void
control_wait_exit(int fd)
{
	char buf[4096];
	std::string pending;
	ssize_t n;
	size_t eol;
	struct pollfd pfd;

	for (;;) {
		while ((eol = pending.find('\n')) != std::string::npos) {
			if (eol == 0)
				return;
			pending.erase(0, eol + 1);
		}
		n = read(fd, buf, sizeof buf);
		if (n == 0)
			return;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN)
				return;
			pfd.fd = fd;
			pfd.events = POLLIN;
			while (poll(&pfd, 1, -1) == -1 && errno == EINTR)
				;
			continue;
		}
		pending.append(buf, (size_t)n);
	}
}
