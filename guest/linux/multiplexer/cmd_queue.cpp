// The command queue: items that run commands or callbacks in order for one client (or the
// server), waiting where a command must, and the target states commands act on.
#include <ctype.h>
#include <time.h>

#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"

enum cmdq_type { CMDQ_COMMAND, CMDQ_CALLBACK };

struct cmdq_state {
	int references;
	int flags;
	struct format_tree *formats;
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
cmdq_new_state(struct cmd_find_state *current, int flags)
{
	struct cmdq_state *state;

	state = (struct cmdq_state *)xcalloc(1, sizeof *state);
	state->references = 1;
	state->flags = flags;
	if (current != NULL && cmd_find_valid_state(current))
		cmd_find_copy_state(&state->current, current);
	else
		cmd_find_clear_state(&state->current, 0);
	return state;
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

static void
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
		state = cmdq_new_state(NULL, 0);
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
	item->state = cmdq_new_state(NULL, 0);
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

static enum cmd_retval
cmdq_fire_command(struct cmdq_item *item)
{
	struct cmd *cmd = item->cmd;
	const struct cmd_entry *entry = cmd_get_entry(cmd);
	struct client *tc, *saved = item->client;
	enum cmd_retval retval;
	int quiet;

	/* A command run for no client acts for the current one while it runs. */
	if (item->client == NULL)
		item->client = cmd_find_client(item, NULL, 1);

	quiet = (entry->flags & CMD_CLIENT_CANFAIL) != 0;
	if (entry->flags & CMD_CLIENT_CFLAG) {
		tc = cmd_find_client(item, args_get(cmd_get_args(cmd), 'c'), quiet);
		if (tc == NULL && !quiet) {
			item->client = saved;
			return CMD_RETURN_ERROR;
		}
	} else if (entry->flags & CMD_CLIENT_TFLAG) {
		tc = cmd_find_client(item, args_get(cmd_get_args(cmd), 't'), quiet);
		if (tc == NULL && !quiet) {
			item->client = saved;
			return CMD_RETURN_ERROR;
		}
	} else
		tc = cmd_find_client(item, NULL, 1);
	item->target_client = tc;

	if (cmdq_find_flag(item, &item->source, &entry->source) != CMD_RETURN_NORMAL ||
	    cmdq_find_flag(item, &item->target, &entry->target) != CMD_RETURN_NORMAL) {
		item->client = saved;
		return CMD_RETURN_ERROR;
	}

	retval = entry->exec(cmd, item);
	if (retval == CMD_RETURN_ERROR) {
		item->client = saved;
		return retval;
	}
	if (entry->flags & CMD_AFTERHOOK) {
		/* Hooks run after the command, right behind it on this queue. */
		struct event_payload *payload = event_payload_create();
		event_payload_set_string(payload, "command", "%s", entry->name);
		event_payload_set_pointer(payload, "_cmdq_item", item, NULL, NULL);
		if (cmd_find_valid_state(&item->target))
			event_payload_set_target(payload, &item->target);
		if (item->client != NULL)
			event_payload_set_client(payload, "client", item->client);
		char hook[128];
		xsnprintf(hook, sizeof hook, "after-%s", entry->name);
		events_fire(hook, payload);
	}
	item->client = saved;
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

void
cmdq_print(struct cmdq_item *item, const char *fmt, ...)
{
	struct client *c = item->client;
	struct evbuffer *evb;
	va_list ap;
	char *msg;

	va_start(ap, fmt);
	xvasprintf(&msg, fmt, ap);
	va_end(ap);
	log_debug("%s: %s", __func__, msg);

	(void)evb;
	if (c != NULL && c->session == NULL)
		file_print(c, "%s\n", msg);
	else if (c != NULL)
		server_add_message("%s", msg);
	free(msg);
}

void
cmdq_error(struct cmdq_item *item, const char *fmt, ...)
{
	struct client *c = item->client;
	va_list ap;
	char *msg, *tmp;

	va_start(ap, fmt);
	xvasprintf(&msg, fmt, ap);
	va_end(ap);

	log_debug("%s: %s", __func__, msg);

	if (c == NULL) {
		server_add_message("%s", msg);
	} else if (c->session == NULL || (c->flags & CLIENT_CONTROL)) {
		/* A command-line client shows the error on its standard error and fails. */
		if (~c->flags & CLIENT_UTF8) {
			tmp = msg;
			msg = utf8_text_sanitize(tmp);
			free(tmp);
		}
		file_error(c, "%s\n", msg);
		c->retval = 1;
	} else {
		server_add_message("%s", msg);
	}
	free(msg);
}
