// Fuzzing entry points for the parsers of outside input.
#include <sys/socket.h>

#include <locale.h>
#include <unistd.h>

#include <string>

#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/control.h"
#include "guest/linux/multiplexer/fuzzing.h"
#include "guest/linux/multiplexer/imsg.h"
#include "guest/linux/multiplexer/input_keys.h"
#include "guest/linux/multiplexer/json.h"
#include "guest/linux/multiplexer/monitor.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/tty_term.h"
#include "guest/linux/multiplexer/window.h"

#include <curses.h>
#include <term.h>

static void
vuzi_fuzz_setup(void)
{
	static int done;

	if (done)
		return;
	done = 1;
	if (setlocale(LC_CTYPE, "C.UTF-8") == NULL)
		setlocale(LC_CTYPE, "en_US.UTF-8");
	osdep_event_init();
	vuzi_options_init_globals();
	if (global_environ == NULL)
		global_environ = environ_create();
	utf8_rebuild_width_cache();
}

/*
 * The pane that takes the fuzzer's bytes with everything a pane may allow. Building a window,
 * its layout and the options for every run cost more than the parsing of a short input and
 * touched so much code that the fuzzer spent its time on coverage bookkeeping; so the pane is
 * built once and put back to the state it was built in after every run.
 */
struct fuzz_pane {
	struct window *w;
	struct window_pane *wp;
	struct window_pane pristine; /* the record as built, before any input */
	char *title; /* the title a new pane starts with (the host name) */
	u_int window_flags;
	u_int hlimit;
};

static struct fuzz_pane *
vuzi_fuzz_pane(void)
{
	static struct fuzz_pane *fp;
	char *cause = NULL;

	if (fp != NULL)
		return fp;
	fp = new fuzz_pane();
	fp->hlimit = 20;
	fp->w = window_create(40, 10, 0, 0);
	window_add_ref(fp->w, __func__);
	window_set_name(fp->w, "fuzz");
	fp->wp = window_add_pane(fp->w, NULL, fp->hlimit, 0);
	layout_start(fp->w, fp->wp);
	window_set_active_pane(fp->w, fp->wp, 0);
	options_from_string(fp->wp->options, options_table_find("allow-passthrough"),
	    "allow-passthrough", "all", 0, &cause);
	options_from_string(fp->wp->options, options_table_find("allow-rename"), "allow-rename",
	    "on", 0, &cause);
	options_set_string(fp->wp->options, "@brisel-clear-scrollback", 0, "on");
	fp->title = xstrdup(fp->wp->base.title);
	fp->pristine = *fp->wp;
	fp->window_flags = fp->w->flags;
	return fp;
}

/*
 * Puts the pane back as built: what input may have changed is freed and made again the way
 * window_add_pane makes it, and the record's plain fields are copied back from the pristine one.
 */
static void
vuzi_fuzz_pane_reset(struct fuzz_pane *fp)
{
	struct window_pane *wp = fp->wp;
	struct screen *s;

	evtimer_del(&wp->sync_timer);
	screen_write_stop_sync(wp);
	screen_write_free_dirty(wp);
	input_free(wp->ictx);
	screen_free(&wp->base);
	colour_palette_free(&wp->palette);
	free(wp->searchstr);

	*wp = fp->pristine;
	colour_palette_init(&wp->palette);
	colour_palette_from_option(&wp->palette, wp->options);
	s = &wp->base;
	screen_init(s, fp->w->sx, fp->w->sy, fp->hlimit);
	wp->screen = s;
	screen_set_default_cursor(s, wp->options);
	screen_set_title(s, fp->title, 0);
	wp->ictx = input_init(wp, NULL, &wp->palette, NULL);

	fp->w->flags = fp->window_flags;
	if (strcmp(fp->w->name, "fuzz") != 0)
		window_set_name(fp->w, "fuzz");
}

int
vuzi_fuzz_input_parser(const uint8_t *data, size_t size)
{
	struct screen s;
	struct input_parser *ictx;
	struct colour_palette palette;
	struct fuzz_pane *fp;
	size_t split;

	/*
	 * Each run's input is bounded: every sequence the parser knows fits in far
	 * less, and a longer input only repeats passes that keep the fuzzer from
	 * going deep.
	 */
	if (size > 1024)
		size = 1024;

	vuzi_fuzz_setup();
	fp = vuzi_fuzz_pane();
	colour_palette_init(&palette);
	screen_init(&s, 40, 12, 10);
	ictx = input_init(NULL, NULL, &palette, NULL);

	/* Two calls, so that a sequence can be cut between them. */
	split = size == 0 ? 0 : data[0] % (size + 1);
	input_parse_screen(ictx, &s, NULL, NULL, (u_char *)data, split);
	input_parse_screen(ictx, &s, NULL, NULL, (u_char *)data + split, size - split);
	/* Reflow to sizes the input chooses, narrow and wide, and write again. */
	for (size_t i = 1; i + 1 < size && i < 5; i += 2) {
		screen_resize(&s, 1 + data[i] % 100, 1 + data[i + 1] % 30, 1);
		input_parse_screen(ictx, &s, NULL, NULL, (u_char *)data, size < 128 ? size : 128);
	}
	input_string_timeout(ictx);

	input_free(ictx);
	screen_free(&s);
	colour_palette_free(&palette);

	/* The same bytes into the pane. */
	input_parse_buffer(fp->wp, (u_char *)data, size);
	vuzi_fuzz_pane_reset(fp);
	return 0;
}

int
vuzi_fuzz_command_parser(const uint8_t *data, size_t size)
{
	struct cmd_parse_result *pr;
	struct cmd_parse_input pi;
	char *s;

	vuzi_fuzz_setup();
	memset(&pi, 0, sizeof pi);
	pi.file = "fuzz";
	pi.flags = CMD_PARSE_PARSEONLY;
	pr = cmd_parse_from_buffer(data, size, &pi);
	if (pr->status == CMD_PARSE_SUCCESS) {
		s = cmd_list_print(pr->cmdlist, CMD_LIST_PRINT_ESCAPED);
		free(s);
		cmd_list_free(pr->cmdlist);
	} else
		free(pr->error);
	return 0;
}

int
vuzi_fuzz_styles_and_colours(const uint8_t *data, size_t size)
{
	struct style sy, again;
	std::string text((const char *)data, size), word;
	size_t start = 0, end;

	vuzi_fuzz_setup();
	while (start <= text.size()) {
		end = text.find('\0', start);
		if (end == std::string::npos)
			end = text.size();
		word = text.substr(start, end - start);
		start = end + 1;

		style_set(&sy, &grid_default_cell);
		/*
		 * A printed style parses back, except for links, whose visible form of a URI with
		 * control characters can exceed the longest word a style may hold.
		 */
		if (style_parse(&sy, &grid_default_cell, word.c_str()) == 0 && sy.link == 0) {
			std::string printed = style_tostring(&sy);
			style_set(&again, &grid_default_cell);
			if (style_parse(&again, &grid_default_cell, printed.c_str()) != 0)
				abort(); /* every printed style parses back */
		}
		colour_fromstring(word.c_str());
		colour_parseX11(word.c_str());
		attributes_fromstring(word.c_str());
		key_string_lookup_key(key_string_lookup_string(word.c_str()), 1);

		/* Terminal capability strings from clients: only checked ones are expanded. */
		if (tty_term_capability_valid(word.c_str(), 2, 0))
			tiparm(word.c_str(), 3L, 4L);
		if (tty_term_capability_valid(word.c_str(), 2, 3))
			tiparm(word.c_str(), "c", "?");
		if (tty_term_capability_valid(word.c_str(), 1, 1))
			tiparm(word.c_str(), "text");
	}
	return 0;
}

int
vuzi_fuzz_message_framing(const uint8_t *data, size_t size)
{
	struct imsgbuf ib;
	struct imsg imsg;
	int pair[2], fd;
	size_t off = 0, n;

	if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
		return 0;
	if (imsgbuf_init(&ib, pair[1]) != 0) {
		close(pair[0]);
		close(pair[1]);
		return 0;
	}
	imsgbuf_allow_fdpass(&ib);
	while (off < size) {
		n = size - off;
		if (n > 4096)
			n = 4096;
		if (write(pair[0], data + off, n) != (ssize_t)n)
			break;
		off += n;
		if (imsgbuf_read(&ib) != 1)
			break;
		while (imsg_get(&ib, &imsg) == 1) {
			fd = imsg_get_fd(&imsg);
			if (fd != -1)
				close(fd);
			imsg_free(&imsg);
		}
	}
	imsgbuf_clear(&ib);
	close(pair[0]);
	close(pair[1]);
	return 0;
}

int
vuzi_fuzz_format_expansion(const uint8_t *data, size_t size)
{
	struct format_tree *ft;
	std::string text((const char *)data, size);
	char *expanded;

	vuzi_fuzz_setup();
	/* Jobs off: a format must never start a command from fuzzed text. */
	ft = format_create(NULL, NULL, 0, FORMAT_NOJOBS);
	format_add(ft, "x", "value");
	format_add(ft, "self", "#{E:self}#{self}");
	format_add(ft, "name", "a,b:c#{x}");
	format_add_time(ft, "when", 1000000000);
	expanded = format_expand(ft, text.c_str());
	free(expanded);
	expanded = format_expand_time(ft, text.c_str());
	free(expanded);
	format_free(ft);
	return 0;
}

int
vuzi_fuzz_layout_string(const uint8_t *data, size_t size)
{
	struct window *w;
	struct window_pane *wp;
	u_int panes;
	char *cause = NULL, *printed;
	std::string text;

	vuzi_fuzz_setup();
	if (size < 2)
		return 0;
	panes = 1 + data[0] % 6;
	text.assign((const char *)data + 2, size - 2);
	if (text.find('\0') != std::string::npos)
		text.resize(text.find('\0'));
	/* Half the inputs get the right checksum, so that the cells themselves are parsed. */
	if (data[1] & 1) {
		char sum[8];
		snprintf(sum, sizeof sum, "%04hx,", layout_checksum(text.c_str()));
		text = sum + text;
	}

	w = window_create(80, 24, 0, 0);
	window_add_ref(w, __func__);
	wp = window_add_pane(w, NULL, 0, 0);
	layout_start(w, wp);
	window_set_active_pane(w, wp, 0);
	for (u_int i = 1; i < panes; i++) {
		struct layout_cell *lc = layout_split_cell(w, w->active, LAYOUT_LEFTRIGHT, -1, 0);
		if (lc == NULL)
			break;
		wp = window_add_pane(w, w->active, 0, 0);
		layout_attach_pane(w, lc, wp, 0);
		window_set_active_pane(w, wp, 0);
	}
	if (layout_parse(w, text.c_str(), &cause) == 0) {
		/* What was accepted prints back in the same form and parses again. */
		printed = layout_to_string(w, w->layout_root, 1);
		free(cause);
		cause = NULL;
		if (printed != NULL) {
			if (layout_parse(w, printed, &cause) != 0)
				abort();
			free(printed);
		}
	}
	free(cause);
	window_remove_ref(w, __func__);
	return 0;
}

int
vuzi_fuzz_client_terminal_input(const uint8_t *data, size_t size)
{
	struct screen s;
	key_code key;
	size_t off = 0, used;
	std::string bytes;

	static struct client *c;

	vuzi_fuzz_setup();
	/* A client whose terminal has answers outstanding, as after it started. */
	if (c == NULL) {
		c = (struct client *)xcalloc(1, sizeof *c);
		c->name = "fuzz";
		c->tty.client = c;
		c->tty.fd = -1;
	}
	c->tty.flags = TTY_STARTED;
	c->term_features = c->term_removed_features = 0;
	free(c->term_description);
	c->term_description = NULL;

	screen_init(&s, 80, 24, 0);
	/* The first byte chooses the pane modes the keys are written under. */
	s.mode = size != 0 ? (data[0] << 2) | ((data[0] & 3) << 15) : 0;
	while (off < size) {
		/* Answers first; an unfinished one is taken as keys, as when the escape time ends. */
		if (tty_keys_reply(&c->tty, data + off, size - off, &used) == 0) {
			if (used == 0 || used > size - off)
				abort();
			off += used;
			continue;
		}
		used = tty_keys_next(data + off, size - off, 1, &key);
		if (used == 0 || used > size - off)
			abort(); /* with the escape time expired every byte is taken */
		off += used;
		key_string_lookup_key(key, 1);
		bytes.clear();
		input_key_bytes(&s, key, bytes);
		input_key_bytes(&s, key | KEYC_META, bytes);
	}
	screen_free(&s);
	return 0;
}

/*
 * Messages a client sends to the server, one after another on a fresh connection: identify
 * messages with their payloads, then the messages of an identified client. Command messages are
 * left out: a lost client runs what it queued, and those would start programs here.
 */
int
vuzi_fuzz_server_messages(const uint8_t *data, size_t size)
{
	static const int types[] = { MSG_IDENTIFY_FLAGS, MSG_IDENTIFY_TERM, MSG_IDENTIFY_TTYNAME,
		MSG_IDENTIFY_OLDCWD, MSG_IDENTIFY_STDIN, MSG_IDENTIFY_ENVIRON, MSG_IDENTIFY_DONE,
		MSG_IDENTIFY_CLIENTPID, MSG_IDENTIFY_CWD, MSG_IDENTIFY_FEATURES, MSG_IDENTIFY_STDOUT,
		MSG_IDENTIFY_LONGFLAGS, MSG_IDENTIFY_TERMINFO, MSG_RESIZE, MSG_EXITING, MSG_WAKEUP,
		MSG_UNLOCK, MSG_SHELL, MSG_WRITE_READY, MSG_WRITE_DONE, MSG_READ, MSG_READ_DONE,
		MSG_EXITED, MSG_DETACH, MSG_VERSION, 999 };
	struct imsgbuf ib;
	struct client *c;
	int pair[2];
	size_t off = 0, len;

	vuzi_fuzz_setup();
	if (server_proc == NULL) {
		server_proc = proc_start("fuzz");
		TAILQ_INIT(&clients);
		/* No socket: the server's updates of its socket find nothing. */
		socket_path = "/nonexistent/vuzi-fuzz";
		/* No configuration to load: a first client would otherwise wait for it. */
		cfg_finished = 1;
	}
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
		return 0;
	c = server_client_create(pair[0]);
	if (imsgbuf_init(&ib, pair[1]) != 0) {
		close(pair[1]);
		return 0;
	}

	/* Each message: a type chosen by one byte, a length byte, then the payload. */
	while (off + 2 <= size) {
		int type = types[data[off] % nitems(types)];
		len = data[off + 1];
		off += 2;
		if (len > size - off)
			len = size - off;
		imsg_compose(&ib, (uint32_t)type, PROTOCOL_VERSION, -1, -1, data + off, len);
		off += len;
	}
	imsgbuf_flush(&ib);
	event_loop(EVLOOP_NONBLOCK);

	/* The client goes away; its record is freed from the loop. */
	imsgbuf_clear(&ib);
	close(pair[1]);
	event_loop(EVLOOP_NONBLOCK);
	event_loop(EVLOOP_NONBLOCK);
	return 0;
}

/*
 * Target texts against a fixed model: sessions "alpha" (windows one, two split top and bottom,
 * three) and "beta" sharing window one. The first byte picks the target type and flags, the
 * rest is the text. The model is built once, so ids such as "%1" and "@2" stay meaningful.
 */
int
vuzi_fuzz_target_strings(const uint8_t *data, size_t size)
{
	static struct session *alpha;
	struct cmd_find_state fs;
	char *cause = NULL;
	std::string text;

	vuzi_fuzz_setup();
	if (alpha == NULL) {
		const char *names[] = { "one", "two", "three" };
		alpha = session_create(NULL, "alpha", "/", environ_create(),
		    options_create(global_s_options), NULL);
		struct session *beta = session_create(NULL, "beta", "/", environ_create(),
		    options_create(global_s_options), NULL);
		for (int i = 0; i < 3; i++) {
			struct window *w = window_create(80, 24, 0, 0);
			struct window_pane *wp = window_add_pane(w, NULL, 100, 0);
			layout_start(w, wp);
			window_set_active_pane(w, wp, 0);
			session_attach(alpha, w, i, &cause);
			window_set_name(w, names[i]);
			if (i == 0)
				session_attach(beta, w, 4, &cause);
			if (i == 1) {
				struct layout_cell *lc = layout_split_cell(w, wp, LAYOUT_TOPBOTTOM, -1,
				    0);
				struct window_pane *wp2 = window_add_pane(w, wp, 100, 0);
				layout_attach_pane(w, lc, wp2, 0);
				window_set_active_pane(w, wp2, 0);
				window_set_active_pane(w, wp, 0);
				winlink_stack_push(&alpha->lastw, winlink_find_by_index(&alpha->windows, i));
			}
		}
		alpha->curw = winlink_find_by_index(&alpha->windows, 2);
		beta->curw = RB_MIN(winlinks, &beta->windows);
	}
	if (size < 1)
		return 0;
	text.assign((const char *)data + 1, size - 1);
	if (text.find('\0') != std::string::npos)
		text.resize(text.find('\0'));
	enum cmd_find_type type = (enum cmd_find_type)(data[0] % 3);
	int flags = (data[0] >> 2) & 0x3f;

	if (cmd_find_target(&fs, NULL, text.c_str(), type, flags | CMD_FIND_QUIET) != 0)
		return 0;
	/* What was found hangs together. */
	if (fs.current != NULL)
		abort();
	if (fs.wl != NULL && (fs.wl->session != fs.s || fs.wl->window != fs.w))
		abort();
	if (fs.wp != NULL && fs.wp->window != fs.w)
		abort();
	if (fs.wl == NULL && fs.wp != NULL)
		abort();
	return 0;
}

/* The restricted JSON: what parses writes back in a form that parses to the same text. */
int
vuzi_fuzz_json(const uint8_t *data, size_t size)
{
	std::string text((const char *)data, size);
	struct json_node *node, *again;
	char *error = NULL, *out, *out2;

	text.resize(strnlen(text.c_str(), text.size()));
	node = json_parse(text.c_str(), &error);
	if (node == NULL) {
		if (error == NULL)
			abort();
		free(error);
		return 0;
	}
	out = json_to_string(node);
	again = json_parse(out, NULL);
	if (again == NULL)
		abort();
	out2 = json_to_string(again);
	if (strcmp(out, out2) != 0)
		abort();
	free(out);
	free(out2);
	json_free(again);
	json_free(node);
	return 0;
}

/*
 * Command lines from a control client, through the real reading path. The client is marked
 * gone before its queue runs, so no command is carried out (a command line may start
 * programs); parse errors still write their replies.
 */
int
vuzi_fuzz_control_input(const uint8_t *data, size_t size)
{
	static struct client *c;
	static int peer_in, peer_out;
	char buf[65536];

	vuzi_fuzz_setup();
	if (c == NULL) {
		int in[2], out[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, in) != 0 ||
		    socketpair(AF_UNIX, SOCK_STREAM, 0, out) != 0)
			abort();
		peer_in = in[1];
		peer_out = out[1];
		c = (struct client *)xcalloc(1, sizeof *c);
		c->name = xstrdup("fuzz");
		c->fd = in[0];
		c->out_fd = out[0];
		c->flags = CLIENT_CONTROL;
		c->queue = cmdq_new();
		c->references = 1;
		control_start(c);
	}
	if (size > 32768)
		size = 32768;
	c->flags &= ~CLIENT_EXIT;
	control_ready(c);
	/* Every run ends its last line, so nothing carries over into the next run. */
	std::string input((const char *)data, size);
	input += '\n';
	if (write(peer_in, input.data(), input.size()) != (ssize_t)input.size())
		abort();
	event_loop(EVLOOP_NONBLOCK);
	c->flags |= CLIENT_DEAD;
	cmdq_next(c);
	c->flags &= ~CLIENT_DEAD;
	event_loop(EVLOOP_NONBLOCK);
	while (recv(peer_out, buf, sizeof buf, MSG_DONTWAIT) > 0)
		;
	return 0;
}

/* Subscription texts as refresh-client -B gives them: parsed, added and removed again. */
int
vuzi_fuzz_subscriptions(const uint8_t *data, size_t size)
{
	static struct client *c;
	enum monitor_kind kind;
	char *name, *format;
	int id;

	vuzi_fuzz_setup();
	if (c == NULL) {
		int pair[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
			abort();
		c = (struct client *)xcalloc(1, sizeof *c);
		c->name = xstrdup("fuzz-subscriptions");
		c->fd = pair[0];
		c->out_fd = dup(pair[0]);
		c->flags = CLIENT_CONTROL;
		c->queue = cmdq_new();
		c->references = 1;
		control_start(c);
	}
	std::string text((const char *)data, size);
	text.resize(strnlen(text.c_str(), text.size()));
	if (monitor_parse(text.c_str(), &name, &kind, &id, &format) != 0) {
		control_remove_sub(c, text.c_str());
		return 0;
	}
	if (kind == MONITOR_PANE || kind == MONITOR_WINDOW) {
		if (id < 0)
			abort();
	}
	control_add_sub(c, name, kind, id, format);
	control_remove_sub(c, name);
	free(name);
	free(format);
	return 0;
}
