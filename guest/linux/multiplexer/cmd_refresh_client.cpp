// refresh-client: redrawing a client, its flags, and the control protocol's pane flow and sizes.
#include "guest/linux/multiplexer/control.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/window.h"

/* -A %N:state for each value: on, off, continue or pause. */
static void
cmd_refresh_client_pane_flow(struct client *tc, struct args *args)
{
	struct args_value *av;
	struct window_pane *wp;
	const char *colon;
	char *id;

	for (av = args_first_value(args, 'A'); av != NULL; av = args_next_value(av)) {
		if (av->type != ARGS_STRING || *av->string != '%')
			continue;
		if ((colon = strchr(av->string, ':')) == NULL)
			continue;
		id = xstrndup(av->string, (size_t)(colon - av->string));
		wp = window_pane_find_by_id_str(id);
		free(id);
		if (wp == NULL)
			continue;
		colon++;
		if (strcmp(colon, "on") == 0)
			control_set_pane_on(tc, wp);
		else if (strcmp(colon, "off") == 0)
			control_set_pane_off(tc, wp);
		else if (strcmp(colon, "continue") == 0)
			control_continue_pane(tc, wp);
		else if (strcmp(colon, "pause") == 0)
			control_pause_pane(tc, wp);
	}
}

/* -B name:what:format adds a subscription; a value of another form removes one by name. */
static void
cmd_refresh_client_subscriptions(struct client *tc, struct args *args)
{
	struct args_value *av;
	enum monitor_kind kind;
	char *name, *format;
	int id;

	for (av = args_first_value(args, 'B'); av != NULL; av = args_next_value(av)) {
		if (av->type != ARGS_STRING)
			continue;
		if (monitor_parse(av->string, &name, &kind, &id, &format) == 0) {
			control_add_sub(tc, name, kind, id, format);
			free(name);
			free(format);
		} else
			control_remove_sub(tc, av->string);
	}
}

static int
cmd_refresh_client_size_ok(u_int x, u_int y)
{
	return x >= 1 && x <= 10000 && y >= 1 && y <= 10000;
}

/* -C: a window's size ("@N:WxH", "@N:" to forget it) or the client's own ("W,H", "WxH"). */
static enum cmd_retval
cmd_refresh_client_control_client_size(struct cmdq_item *item, struct client *tc,
    const char *size)
{
	u_int w, x, y;
	char trailing;

	if (sscanf(size, "@%u:%ux%u%c", &w, &x, &y, &trailing) == 3) {
		if (!cmd_refresh_client_size_ok(x, y)) {
			cmdq_error(item, "size too small or too big");
			return CMD_RETURN_ERROR;
		}
		log_debug("%s: client %s window @%u: size %ux%u", __func__, tc->name, w, x, y);
		control_set_window_size(tc, w, x, y);
		tc->flags |= CLIENT_WINDOWSIZECHANGED;
		recalculate_sizes();
		return CMD_RETURN_NORMAL;
	}
	if (sscanf(size, "@%u:%c", &w, &trailing) == 1 && size[strlen(size) - 1] == ':') {
		log_debug("%s: client %s window @%u: no size", __func__, tc->name, w);
		control_remove_window_size(tc, w);
		recalculate_sizes();
		return CMD_RETURN_NORMAL;
	}
	if (sscanf(size, "%u,%u%c", &x, &y, &trailing) == 2 ||
	    sscanf(size, "%ux%u%c", &x, &y, &trailing) == 2) {
		if (!cmd_refresh_client_size_ok(x, y)) {
			cmdq_error(item, "size too small or too big");
			return CMD_RETURN_ERROR;
		}
		tty_set_size(&tc->tty, x, y, 0, 0);
		tc->flags |= CLIENT_SIZECHANGED;
		recalculate_sizes();
		return CMD_RETURN_NORMAL;
	}
	cmdq_error(item, "bad size argument");
	return CMD_RETURN_ERROR;
}

static enum cmd_retval
cmd_refresh_client_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct client *tc = cmdq_get_target_client(item);

	/* Panning a view, asking for the clipboard and colour reports need terminal parts that
	 * are not built yet. */
	if (args_has(args, 'c') || args_has(args, 'L') || args_has(args, 'R') ||
	    args_has(args, 'U') || args_has(args, 'D') || args_has(args, 'l') ||
	    args_has(args, 'r')) {
		cmdq_error(item, "refresh-client: that flag is not available yet");
		return CMD_RETURN_ERROR;
	}

	if (args_has(args, 'F'))
		server_client_set_flags(tc, args_get(args, 'F'));
	if (args_has(args, 'f'))
		server_client_set_flags(tc, args_get(args, 'f'));

	if (args_has(args, 'A') || args_has(args, 'B') || args_has(args, 'C')) {
		if (~tc->flags & CLIENT_CONTROL) {
			cmdq_error(item, "not a control client");
			return CMD_RETURN_ERROR;
		}
		if (args_has(args, 'A')) {
			cmd_refresh_client_pane_flow(tc, args);
			return CMD_RETURN_NORMAL;
		}
		if (args_has(args, 'B')) {
			cmd_refresh_client_subscriptions(tc, args);
			return CMD_RETURN_NORMAL;
		}
		return cmd_refresh_client_control_client_size(item, tc, args_get(args, 'C'));
	}

	if (args_has(args, 'S'))
		tc->flags |= CLIENT_STATUSFORCE | CLIENT_REDRAWSTATUS;
	else
		server_redraw_client(tc);
	return CMD_RETURN_NORMAL;
}

const struct cmd_exec_entry cmd_refresh_client_exec_table[] = {
	{ "refresh-client", cmd_refresh_client_exec },
	{ NULL, NULL },
};
