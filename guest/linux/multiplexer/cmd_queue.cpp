// The command queue: items that run commands or callbacks in order for one client (or the
// server), waiting where a command must, and the target states commands act on.
#include <ctype.h>
#include <pwd.h>
#include <unistd.h>
#include <time.h>

#include "guest/linux/multiplexer/control.h"
#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"

enum cmdq_type { CMDQ_COMMAND, CMDQ_CALLBACK };

struct cmdq_state {
	int references;
	int flags;
	struct format_tree *formats;
	struct key_event event;
	struct cmd_find_state current;
};

struct cmdq_item {
	char *name;
	struct cmdq_list *queue;
	struct cmdq_item *next;

	struct client *client;
	struct client *target_client;

	enum cmdq_type type;
	u_int group;
	u_int number;
	time_t time;

	int flags;
#define CMDQ_FIRED 0x1
#define CMDQ_WAITING 0x2

	struct cmdq_state *state;
	struct cmd_find_state source;
	struct cmd_find_state target;

	struct cmd_list *cmdlist;
	struct cmd *cmd;

	cmdq_cb cb;
	void *data;

	TAILQ_ENTRY(cmdq_item) entry;
};
TAILQ_HEAD(cmdq_item_list, cmdq_item);

struct cmdq_list {
	struct cmdq_item *item;
	struct cmdq_item_list list;
};

static struct cmdq_list *global_queue;

static const char *
cmdq_name(struct client *c)
{
	static char s[256];

	if (c == NULL)
		return "<global>";
	if (c->name != NULL)
		xsnprintf(s, sizeof s, "<%s>", c->name);
	else
		xsnprintf(s, sizeof s, "<%p>", c);
	return s;
}

static struct cmdq_list *
cmdq_get(struct client *c)
{
	if (c == NULL) {
		if (global_queue == NULL)
			global_queue = cmdq_new();
		return global_queue;
	}
	return c->queue;
}

struct cmdq_list *
cmdq_new(void)
{
	struct cmdq_list *queue;

	queue = (struct cmdq_list *)xcalloc(1, sizeof *queue);
	TAILQ_INIT(&queue->list);
	return queue;
}

void
cmdq_free(struct cmdq_list *queue)
{
	if (!TAILQ_EMPTY(&queue->list))
		fatalx("queue not empty");
	free(queue);
}

const char *
cmdq_get_name(struct cmdq_item *item)
{
	return item != NULL ? item->name : "none";
}

struct client *
cmdq_get_client(struct cmdq_item *item)
{
	return item->client;
}

struct client *
cmdq_get_target_client(struct cmdq_item *item)
{
	return item->target_client;
}

struct cmd_find_state *
cmdq_get_target(struct cmdq_item *item)
{
	return &item->target;
}

struct cmd_find_state *
cmdq_get_current(struct cmdq_item *item)
{
	return &item->state->current;
}

struct cmd_find_state *
cmdq_get_source(struct cmdq_item *item)
{
	return &item->source;
}

struct cmdq_state *
cmdq_get_state(struct cmdq_item *item)
{
	return item->state;
}

struct key_event *
cmdq_get_event(struct cmdq_item *item)
{
	return &item->state->event;
}

struct cmd *
cmdq_get_cmd(struct cmdq_item *item)
{
	return item->cmd;
}

struct cmdq_state *
cmdq_new_state(struct cmd_find_state *current, struct key_event *event, int flags)
{
	struct cmdq_state *state;

	state = (struct cmdq_state *)xcalloc(1, sizeof *state);
	state->references = 1;
	state->flags = flags;
	if (event != NULL)
		state->event = *event;
	else
		state->event.key = KEYC_NONE;
	if (current != NULL && cmd_find_valid_state(current))
		cmd_find_copy_state(&state->current, current);
	else
		cmd_find_clear_state(&state->current, 0);
	return state;
}

/* A new state with the same flags and event; its formats are not copied. */
struct cmdq_state *
cmdq_copy_state(struct cmdq_state *state, struct cmd_find_state *current)
{
	if (current != NULL)
		return cmdq_new_state(current, &state->event, state->flags);
	return cmdq_new_state(&state->current, &state->event, state->flags);
}

struct cmdq_state *
cmdq_link_state(struct cmdq_state *state)
{
	state->references++;
	return state;
}

void
cmdq_free_state(struct cmdq_state *state)
{
	if (--state->references != 0)
		return;
	if (state->formats != NULL)
		format_free(state->formats);
	free(state);
}

void
cmdq_add_format(struct cmdq_state *state, const char *key, const char *fmt, ...)
{
	va_list ap;
	char *value;

	va_start(ap, fmt);
	xvasprintf(&value, fmt, ap);
	va_end(ap);
	if (state->formats == NULL)
		state->formats = format_create(NULL, NULL, FORMAT_NONE, FORMAT_NOJOBS);
	format_add(state->formats, key, "%s", value);
	free(value);
}

/* Values every format of the state's commands sees (a hook's payload, for one). */
void
cmdq_add_formats(struct cmdq_state *state, struct format_tree *ft)
{
	if (state->formats == NULL)
		state->formats = format_create(NULL, NULL, FORMAT_NONE, FORMAT_NOJOBS);
	format_merge(state->formats, ft);
}

/* The values an item gives every format expanded for it: its command and its state's formats. */
void
cmdq_merge_formats(struct cmdq_item *item, struct format_tree *ft)
{
	if (item->cmd != NULL)
		format_add(ft, "command", "%s", cmd_get_entry(item->cmd)->name);
	else
		format_add(ft, "command", "%s", "none");
	if (item->state->formats != NULL)
		format_merge(ft, item->state->formats);
}

int
cmdq_get_flags(struct cmdq_item *item)
{
	return item->state->flags;
}

/* The item running now on the client's queue (the global one for none). */
struct cmdq_item *
cmdq_running(struct client *c)
{
	struct cmdq_list *queue = cmdq_get(c);

	if (queue->item == NULL)
		return NULL;
	if (queue->item->flags & CMDQ_WAITING)
		return NULL;
	return queue->item;
}

/* Appends the chain to the client's queue (the global one without a client). */
struct cmdq_item *
cmdq_append(struct client *c, struct cmdq_item *item)
{
	struct cmdq_list *queue = cmdq_get(c);
	struct cmdq_item *next;

	do {
		next = item->next;
		item->next = NULL;

		if (c != NULL)
			c->references++;
		item->client = c;

		item->queue = queue;
		TAILQ_INSERT_TAIL(&queue->list, item, entry);
		log_debug("%s %s: %s", __func__, cmdq_name(c), item->name);

		item = next;
	} while (item != NULL);
	return TAILQ_LAST(&queue->list, cmdq_item_list);
}

struct cmdq_item *
cmdq_insert_after(struct cmdq_item *after, struct cmdq_item *item)
{
	struct client *c = after->client;
	struct cmdq_list *queue = after->queue;
	struct cmdq_item *next;

	do {
		next = item->next;
		item->next = after->next;
		after->next = item;

		if (c != NULL)
			c->references++;
		item->client = c;

		item->queue = queue;
		TAILQ_INSERT_AFTER(&queue->list, after, item, entry);
		log_debug("%s %s: %s after %s", __func__, cmdq_name(c), item->name, after->name);

		after = item;
		item = next;
	} while (item != NULL);
	return after;
}

void
cmdq_remove(struct cmdq_item *item)
{
	if (item->client != NULL)
		server_client_unref(item->client);
	if (item->cmdlist != NULL)
		cmd_list_free(item->cmdlist);
	if (item->state != NULL)
		cmdq_free_state(item->state);

	TAILQ_REMOVE(&item->queue->list, item, entry);

	free(item->name);
	free(item);
}

/* Drops the items after this one that belong to the same command group. */
static void
cmdq_remove_group(struct cmdq_item *item)
{
	struct cmdq_item *this_, *next;

	if (item->group == 0)
		return;
	this_ = TAILQ_NEXT(item, entry);
	while (this_ != NULL) {
		next = TAILQ_NEXT(this_, entry);
		if (this_->group == item->group)
			cmdq_remove(this_);
		this_ = next;
	}
}

static enum cmd_retval
cmdq_empty_command(struct cmdq_item *, void *)
{
	return CMD_RETURN_NORMAL;
}

struct cmdq_item *
cmdq_get_command(struct cmd_list *cmdlist, struct cmdq_state *state)
{
	struct cmdq_item *item, *first = NULL, *last = NULL;
	struct cmd *cmd;
	const struct cmd_entry *entry;

	cmd = cmd_list_first(cmdlist);
	if (cmd == NULL)
		return cmdq_get_callback(cmdq_empty_command, NULL);

	if (state == NULL)
		state = cmdq_new_state(NULL, NULL, 0);
	else
		cmdq_link_state(state);
	while (cmd != NULL) {
		entry = cmd_get_entry(cmd);

		item = (struct cmdq_item *)xcalloc(1, sizeof *item);
		xasprintf(&item->name, "[%s/%p]", entry->name, item);
		item->type = CMDQ_COMMAND;
		item->group = cmd_get_group(cmd);
		item->state = state;
		state->references++;
		item->cmdlist = cmdlist;
		item->cmd = cmd;
		cmd_list_ref(cmdlist);

		if (first == NULL)
			first = item;
		if (last != NULL)
			last->next = item;
		last = item;

		cmd = cmd_list_next(cmd);
	}
	cmdq_free_state(state);
	return first;
}

struct cmdq_item *
cmdq_get_callback1(const char *name, cmdq_cb cb, void *data)
{
	struct cmdq_item *item;

	item = (struct cmdq_item *)xcalloc(1, sizeof *item);
	xasprintf(&item->name, "[%s/%p]", name, item);
	item->type = CMDQ_CALLBACK;
	item->group = 0;
	item->state = cmdq_new_state(NULL, NULL, 0);
	item->cb = cb;
	item->data = data;
	return item;
}

static enum cmd_retval
cmdq_error_callback(struct cmdq_item *item, void *data)
{
	char *error = (char *)data;

	cmdq_error(item, "%s", error);
	free(error);
	return CMD_RETURN_NORMAL;
}

struct cmdq_item *
cmdq_get_error(const char *error)
{
	return cmdq_get_callback(cmdq_error_callback, xstrdup(error));
}

/* Finds the command's target (and source) from its flags before it runs; without a flag, the
 * target client's current target. */
static enum cmd_retval
cmdq_find_flag(struct cmdq_item *item, struct cmd_find_state *fs,
    const struct cmd_entry_flag *flag)
{
	const char *value;

	if (flag->flag == 0) {
		if (cmd_find_from_client(fs, item->target_client, 0) != 0)
			cmd_find_clear_state(fs, 0);
		return CMD_RETURN_NORMAL;
	}
	value = args_get(cmd_get_args(item->cmd), (u_char)flag->flag);
	if (cmd_find_target(fs, item, value, flag->type, flag->flags) != 0) {
		cmd_find_clear_state(fs, 0);
		return CMD_RETURN_ERROR;
	}
	return CMD_RETURN_NORMAL;
}

/* Fires the hook event the format names, with the command's arguments and flags as values. */
void
cmdq_insert_hook(struct session *, struct cmdq_item *item, struct cmd_find_state *current,
    const char *fmt, ...)
{
	struct event_payload *payload;
	struct args *args;
	struct args_entry *ae;
	struct args_value *av;
	va_list ap;
	char *name, *text, key[32];
	u_char flag;
	u_int i;

	if (item->state->flags & CMDQ_STATE_NOHOOKS)
		return;
	va_start(ap, fmt);
	xvasprintf(&name, fmt, ap);
	va_end(ap);

	payload = event_payload_create();
	if (current != NULL)
		event_payload_set_target(payload, current);
	event_payload_set_pointer(payload, "_cmdq_item", item, NULL, NULL);
	if (item->cmd != NULL) {
		args = cmd_get_args(item->cmd);
		text = args_print(args);
		event_payload_set_string(payload, "arguments", "%s", text);
		free(text);
		for (i = 0; i < args_count(args); i++) {
			xsnprintf(key, sizeof key, "argument_%u", i);
			event_payload_set_string(payload, key, "%s", args_string(args, i));
		}
		flag = args_first(args, &ae);
		while (flag != 0) {
			const char *last = NULL;

			i = 0;
			for (av = args_first_value(args, flag); av != NULL;
			     av = args_next_value(av)) {
				if (av->type != ARGS_STRING)
					continue;
				xsnprintf(key, sizeof key, "flag_%c_%u", flag, i++);
				event_payload_set_string(payload, key, "%s", av->string);
				last = av->string;
			}
			xsnprintf(key, sizeof key, "flag_%c", flag);
			event_payload_set_string(payload, key, "%s", last != NULL ? last : "1");
			flag = args_next(&ae);
		}
	}
	if (item->client != NULL)
		event_payload_set_client(payload, "client", item->client);
	log_debug("%s: %s", __func__, name);
	events_fire(name, payload);
	free(name);
}

/* The target hooks after a command see: the item's, the state's current or the client's. */
static struct cmd_find_state *
cmdq_hook_target(struct cmdq_item *item, struct cmd_find_state *fs)
{
	if (cmd_find_valid_state(&item->target))
		return &item->target;
	if (cmd_find_valid_state(&item->state->current))
		return &item->state->current;
	if (cmd_find_from_client(fs, item->client, 0) == 0 && cmd_find_valid_state(fs))
		return fs;
	return NULL;
}

/* The user part of a logged command: empty for the server's own user. */
static void
cmdq_log_user(struct client *c, char *out, size_t size)
{
	uid_t uid;
	struct passwd *pw;

	*out = '\0';
	if (c->peer == NULL || (uid = proc_get_peer_uid(c->peer)) == (uid_t)-1 || uid == getuid())
		return;
	if ((pw = getpwuid(uid)) != NULL)
		xsnprintf(out, size, "[%s]", pw->pw_name);
	else
		xsnprintf(out, size, "[unknown]");
}

static void
cmdq_add_message(struct cmdq_item *item)
{
	struct client *c = item->client;
	char *text, user[64];

	text = cmd_print(item->cmd);
	if (c != NULL) {
		cmdq_log_user(c, user, sizeof user);
		if (c->session != NULL && item->state->event.key != KEYC_NONE) {
			server_add_message("%s%s key %s: %s", c->name, user,
			    key_string_lookup_key(item->state->event.key, 0), text);
		} else
			server_add_message("%s%s command: %s", c->name, user, text);
	} else
		server_add_message("command: %s", text);
	free(text);
}

static enum cmd_retval
cmdq_fire_command(struct cmdq_item *item)
{
	struct cmd *cmd = item->cmd;
	const struct cmd_entry *entry = cmd_get_entry(cmd);
	struct client *tc, *saved = item->client;
	struct cmd_find_state fs, *target;
	enum cmd_retval retval;
	int quiet, flags;

	if (item->client != NULL && (item->client->flags & CLIENT_DEAD)) {
		log_debug("%s: %s: client is dead", __func__, item->name);
		return CMD_RETURN_ERROR;
	}
	if (cfg_finished)
		cmdq_add_message(item);
	if (log_get_level() > 1) {
		char *text = cmd_print(cmd);
		log_debug("%s %s: (%u) %s", __func__, cmdq_name(item->client), item->group, text);
		free(text);
	}
	flags = (item->state->flags & CMDQ_STATE_CONTROL) != 0;
	cmdq_guard(item, "begin", flags);

	/* A command run for no client acts for the current one while it runs. */
	if (item->client == NULL)
		item->client = cmd_find_client(item, NULL, 1);

	quiet = (entry->flags & CMD_CLIENT_CANFAIL) != 0;
	if (entry->flags & (CMD_CLIENT_CFLAG | CMD_CLIENT_TFLAG)) {
		u_char letter = (entry->flags & CMD_CLIENT_CFLAG) ? 'c' : 't';
		tc = cmd_find_client(item, args_get(cmd_get_args(cmd), letter), quiet);
		if (tc == NULL && !quiet) {
			retval = CMD_RETURN_ERROR;
			goto out;
		}
	} else
		tc = cmd_find_client(item, NULL, 1);
	item->target_client = tc;

	if (cmdq_find_flag(item, &item->source, &entry->source) != CMD_RETURN_NORMAL ||
	    cmdq_find_flag(item, &item->target, &entry->target) != CMD_RETURN_NORMAL) {
		retval = CMD_RETURN_ERROR;
		goto out;
	}

	retval = entry->exec(cmd, item);
	if (retval == CMD_RETURN_ERROR)
		goto out;

	if (entry->flags & CMD_AFTERHOOK) {
		if ((target = cmdq_hook_target(item, &fs)) != NULL)
			cmdq_insert_hook(target->s, item, target, "after-%s", entry->name);
	}

out:
	item->client = saved;
	if (retval == CMD_RETURN_ERROR) {
		target = cmdq_hook_target(item, &fs);
		cmdq_insert_hook(target != NULL ? target->s : NULL, item, target, "command-error");
		cmdq_guard(item, "error", flags);
	} else
		cmdq_guard(item, "end", flags);
	return retval;
}

static void
cmdq_fire_callback_done(struct cmdq_item *)
{
}

/* Runs the client's queue (the global one for none) until it is empty or an item waits. */
u_int
cmdq_next(struct client *c)
{
	struct cmdq_list *queue = cmdq_get(c);
	const char *name = cmdq_name(c);
	struct cmdq_item *item;
	enum cmd_retval retval;
	u_int items = 0;
	static u_int number;

	if (TAILQ_EMPTY(&queue->list)) {
		log_debug("%s %s: empty", __func__, name);
		return 0;
	}
	if (TAILQ_FIRST(&queue->list)->flags & CMDQ_WAITING) {
		log_debug("%s %s: waiting", __func__, name);
		return 0;
	}

	log_debug("%s %s: enter", __func__, name);
	for (;;) {
		item = queue->item = TAILQ_FIRST(&queue->list);
		if (item == NULL)
			break;
		log_debug("%s %s: %s (%d), flags %x", __func__, name, item->name, item->type,
		    item->flags);

		if (item->flags & CMDQ_WAITING)
			goto waiting;

		if (~item->flags & CMDQ_FIRED) {
			item->time = time(NULL);
			item->number = ++number;

			switch (item->type) {
			case CMDQ_COMMAND:
				retval = cmdq_fire_command(item);
				if (retval == CMD_RETURN_ERROR)
					cmdq_remove_group(item);
				break;
			case CMDQ_CALLBACK:
				retval = item->cb(item, item->data);
				cmdq_fire_callback_done(item);
				break;
			default:
				retval = CMD_RETURN_ERROR;
				break;
			}
			item->flags |= CMDQ_FIRED;

			if (retval == CMD_RETURN_WAIT) {
				item->flags |= CMDQ_WAITING;
				goto waiting;
			}
			if (retval == CMD_RETURN_STOP) {
				/* The client's queue ends here: later items are dropped. */
				while (TAILQ_NEXT(item, entry) != NULL)
					cmdq_remove(TAILQ_NEXT(item, entry));
			}
			items++;
		}
		cmdq_remove(item);
	}
	queue->item = NULL;

	log_debug("%s %s: exit (empty)", __func__, name);
	return items;

waiting:
	log_debug("%s %s: exit (wait)", __func__, name);
	return items;
}

void
cmdq_continue(struct cmdq_item *item)
{
	item->flags &= ~CMDQ_WAITING;
}

/* The marker lines around a command's output for a control client. */
void
cmdq_guard(struct cmdq_item *item, const char *guard, int flags)
{
	struct client *c = item->client;

	if (c == NULL || (~c->flags & CLIENT_CONTROL))
		return;
	control_write_guard(c, guard, (long)item->time, item->number, flags);
}

void
cmdq_print_data(struct cmdq_item *item, struct evbuffer *evb)
{
	server_client_print(item->client, 1, evb);
}

void
cmdq_print(struct cmdq_item *item, const char *fmt, ...)
{
	struct evbuffer *evb;
	va_list ap;

	if ((evb = evbuffer_new()) == NULL)
		fatalx("out of memory");
	va_start(ap, fmt);
	evbuffer_add_vprintf(evb, fmt, ap);
	va_end(ap);
	cmdq_print_data(item, evb);
	evbuffer_free(evb);
}

void
cmdq_error(struct cmdq_item *item, const char *fmt, ...)
{
	struct client *c = item->client;
	struct cmd *cmd = item->cmd;
	va_list ap;
	char *msg, *tmp;
	const char *file;
	u_int line;

	va_start(ap, fmt);
	xvasprintf(&msg, fmt, ap);
	va_end(ap);

	log_debug("%s: %s", __func__, msg);

	if (c == NULL) {
		file = NULL;
		line = 0;
		if (cmd != NULL)
			cmd_get_source(cmd, &file, &line);
		if (!cfg_finished) {
			if (file != NULL)
				cfg_add_cause("%s:%u: %s", file, line, msg);
			else
				cfg_add_cause("%s", msg);
		} else if (file != NULL)
			server_add_message("message: %s:%u: %s", file, line, msg);
		else
			server_add_message("message: %s", msg);
	} else if (c->session == NULL || (c->flags & CLIENT_CONTROL)) {
		server_add_message("%s message: %s", c->name, msg);
		if (~c->flags & CLIENT_UTF8) {
			tmp = msg;
			msg = utf8_text_sanitize(tmp);
			free(tmp);
		}
		if (c->flags & CLIENT_CONTROL)
			control_write(c, "%s", msg);
		else
			file_error(c, "%s\n", msg);
		c->retval = 1;
	} else {
		/* Shown on the status line, which is not drawn yet: kept in the message log. */
		*msg = (char)toupper((u_char)*msg);
		server_add_message("%s message: %s", c->name, msg);
	}
	free(msg);
}
