// display-message: a format expanded for a target and printed, shown or sent to a control client.
#include "guest/linux/multiplexer/control.h"
#include "guest/linux/multiplexer/format.h"
#include "guest/linux/multiplexer/json.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/window.h"

#define DISPLAY_MESSAGE_TEMPLATE                                                            \
	"[#{session_name}] #{window_index}:#{window_name}, current pane #{pane_index} - "       \
	"(%H:%M %d-%b-%y)"

static void
cmd_display_message_each(const char *key, const char *value, void *arg)
{
	struct cmdq_item *item = (struct cmdq_item *)arg;

	cmdq_print(item, "%s=%s", key, value);
}

static enum cmd_retval
cmd_display_message_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct cmd_find_state *target = cmdq_get_target(item);
	struct client *tc = cmdq_get_target_client(item), *c;
	struct session *s = target->s;
	struct winlink *wl = target->wl;
	struct window_pane *wp = target->wp;
	struct format_tree *ft;
	const char *template_;
	char *cause, *msg;
	int flags;

	if (args_has(args, 'I') && !args_has(args, 'j')) {
		/* Feeding the client's standard input to a pane needs the pane input reader of the
		 * pane Part, which is not built: said so rather than silently doing nothing. */
		cmdq_error(item, "-I is not available yet");
		return CMD_RETURN_ERROR;
	}
	if (args_has(args, 'F') && args_count(args) != 0) {
		cmdq_error(item, "only one of -F or argument must be given");
		return CMD_RETURN_ERROR;
	}
	if (args_has(args, 'd')) {
		args_strtonum(args, 'd', 0, UINT_MAX, &cause);
		if (cause != NULL) {
			cmdq_error(item, "delay %s", cause);
			free(cause);
			return CMD_RETURN_ERROR;
		}
	}

	if (args_count(args) != 0)
		template_ = args_string(args, 0);
	else
		template_ = args_get(args, 'F');
	if (template_ == NULL)
		template_ = args_has(args, 'j') ? "" : DISPLAY_MESSAGE_TEMPLATE;

	/* The client the format describes: the target client when it shows the session. */
	if (tc != NULL && tc->session == s)
		c = tc;
	else if (s != NULL)
		c = cmd_find_best_client(s);
	else
		c = NULL;
	flags = args_has(args, 'v') ? FORMAT_VERBOSE : 0;
	ft = format_create(cmdq_get_client(item), item, FORMAT_NONE, flags);
	format_defaults(ft, c, s, wl, wp);

	if (args_has(args, 'a') && !args_has(args, 'j')) {
		format_each(ft, cmd_display_message_each, item);
		format_free(ft);
		return CMD_RETURN_NORMAL;
	}

	if (args_has(args, 'l'))
		msg = xstrdup(template_);
	else
		msg = format_expand_time(ft, template_);
	format_free(ft);

	if (args_has(args, 'j')) {
		struct json_node *node = json_parse(msg, &cause);
		free(msg);
		if (node == NULL) {
			cmdq_error(item, "%s", cause);
			free(cause);
			return CMD_RETURN_ERROR;
		}
		msg = json_to_string(node);
		json_free(node);
	}

	if (cmdq_get_client(item) == NULL)
		cmdq_error(item, "%s", msg);
	else if (args_has(args, 'p'))
		cmdq_print(item, "%s", msg);
	else if (tc != NULL && (tc->flags & CLIENT_CONTROL))
		control_write(tc, "%%message %s", msg);
	else if (tc != NULL) {
		/* The status line message belongs to the status Part, not built yet: the message
		 * log keeps it. */
		server_add_message("%s message: %s", tc->name, msg);
	}
	free(msg);
	return CMD_RETURN_NORMAL;
}

const struct cmd_exec_entry cmd_display_message_exec_table[] = {
	{ "display-message", cmd_display_message_exec },
	{ NULL, NULL },
};
