// Configuration files: loaded when the server starts, before the first client's own command
// runs, with every error collected and shown once someone can see them.
#include <errno.h>

#include "guest/linux/multiplexer/control.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/vuzi_main.h"

int cfg_finished;
struct client *cfg_client;
static struct cmdq_item *cfg_item;
static char **cfg_causes;
static u_int cfg_ncauses;

static enum cmd_retval
cfg_client_done(struct cmdq_item *, void *)
{
	if (!cfg_finished)
		return CMD_RETURN_WAIT;
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cfg_done(struct cmdq_item *, void *)
{
	if (cfg_finished)
		return CMD_RETURN_NORMAL;
	cfg_finished = 1;

	cfg_show_causes(NULL);
	if (cfg_item != NULL)
		cmdq_continue(cfg_item);
	return CMD_RETURN_NORMAL;
}

void
start_cfg(void)
{
	int flags = cfg_quiet ? CMD_PARSE_QUIET : 0;

	cfg_client = TAILQ_FIRST(&clients);
	if (cfg_client != NULL) {
		cfg_item = cmdq_get_callback(cfg_client_done, NULL);
		cmdq_append(cfg_client, cfg_item);
	}
	for (u_int i = 0; i < cfg_nfiles; i++)
		load_cfg(cfg_files[i], cfg_client, NULL, NULL, flags, NULL);
	cmdq_append(NULL, cmdq_get_callback(cfg_done, NULL));
}

/* Queues the commands of a parsed file: after the item when there is one, else globally. */
static int
cfg_queue(struct cmd_parse_result *pr, const char *path, struct cmdq_item *item,
    struct cmd_find_state *current, int flags, struct cmdq_item **new_item)
{
	struct cmdq_state *state;
	struct cmdq_item *new_item0;

	if (pr->status == CMD_PARSE_ERROR) {
		cfg_add_cause("%s", pr->error);
		free(pr->error);
		return -1;
	}
	if (flags & CMD_PARSE_PARSEONLY) {
		cmd_list_free(pr->cmdlist);
		return 0;
	}
	if (item != NULL)
		state = cmdq_copy_state(cmdq_get_state(item), current);
	else
		state = cmdq_new_state(NULL, NULL, 0);
	cmdq_add_format(state, "current_file", "%s", path);

	new_item0 = cmdq_get_command(pr->cmdlist, state);
	if (item != NULL)
		new_item0 = cmdq_insert_after(item, new_item0);
	else
		new_item0 = cmdq_append(NULL, new_item0);
	cmd_list_free(pr->cmdlist);
	cmdq_free_state(state);

	if (new_item != NULL)
		*new_item = new_item0;
	return 0;
}

int
load_cfg(const char *path, struct client *c, struct cmdq_item *item,
    struct cmd_find_state *current, int flags, struct cmdq_item **new_item)
{
	FILE *f;
	struct cmd_parse_input pi;
	struct cmd_parse_result *pr;

	if (new_item != NULL)
		*new_item = NULL;
	log_debug("loading %s", path);
	if ((f = fopen(path, "rb")) == NULL) {
		if (errno == ENOENT && (flags & CMD_PARSE_QUIET))
			return 0;
		cfg_add_cause("%s: %s", path, strerror(errno));
		return -1;
	}

	memset(&pi, 0, sizeof pi);
	pi.flags = flags;
	pi.file = path;
	pi.line = 1;
	pi.item = item;
	pi.c = c;
	pr = cmd_parse_from_file(f, &pi);
	fclose(f);
	return cfg_queue(pr, path, item, current, flags, new_item);
}

int
load_cfg_from_buffer(const void *buf, size_t len, const char *path, struct client *c,
    struct cmdq_item *item, struct cmd_find_state *current, int flags,
    struct cmdq_item **new_item)
{
	struct cmd_parse_input pi;
	struct cmd_parse_result *pr;

	if (new_item != NULL)
		*new_item = NULL;
	log_debug("loading %s", path);

	memset(&pi, 0, sizeof pi);
	pi.flags = flags;
	pi.file = path;
	pi.line = 1;
	pi.item = item;
	pi.c = c;
	pr = cmd_parse_from_buffer(buf, len, &pi);
	return cfg_queue(pr, path, item, current, flags, new_item);
}

void
cfg_add_cause(const char *fmt, ...)
{
	va_list ap;
	char *msg;

	va_start(ap, fmt);
	xvasprintf(&msg, fmt, ap);
	va_end(ap);

	cfg_causes = (char **)xreallocarray(cfg_causes, cfg_ncauses + 1, sizeof *cfg_causes);
	cfg_causes[cfg_ncauses++] = msg;
}

static void
cfg_clear_causes(void)
{
	for (u_int i = 0; i < cfg_ncauses; i++)
		free(cfg_causes[i]);
	free(cfg_causes);
	cfg_causes = NULL;
	cfg_ncauses = 0;
}

u_int
cfg_count_causes(void)
{
	return cfg_ncauses;
}

void
cfg_print_causes(struct cmdq_item *item)
{
	struct client *c = cmdq_get_client(item);

	for (u_int i = 0; i < cfg_ncauses; i++) {
		if (c != NULL && (c->flags & CLIENT_CONTROL))
			control_write(c, "%%config-error %s", cfg_causes[i]);
		else
			cmdq_print(item, "%s", cfg_causes[i]);
	}
	cfg_clear_causes();
}

void
cfg_show_causes(struct session *s)
{
	struct client *c = TAILQ_FIRST(&clients);

	if (cfg_ncauses == 0)
		return;
	if (c != NULL && (c->flags & CLIENT_CONTROL)) {
		for (u_int i = 0; i < cfg_ncauses; i++)
			control_write(c, "%%config-error %s", cfg_causes[i]);
		cfg_clear_causes();
		return;
	}
	/*
	 * An attached session would show them in view mode on its active pane; there are no pane
	 * modes yet, so they wait (and are printed by source-file or a later control client).
	 */
	(void)s;
}
