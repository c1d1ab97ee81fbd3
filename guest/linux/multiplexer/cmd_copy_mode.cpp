// copy-mode: a pane enters copy mode (or leaves its modes with -q), and pages at once with -u
// or -d.
#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/window.h"
#include "guest/linux/multiplexer/window_copy.h"

static enum cmd_retval
cmd_copy_mode_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct cmd_find_state *target = cmdq_get_target(item);
	struct window_pane *wp = target->wp, *swp;

	if (wp == NULL)
		return CMD_RETURN_ERROR;
	if (args_has(args, 'q')) {
		window_pane_reset_mode_all(wp);
		return CMD_RETURN_NORMAL;
	}
	if (args_has(args, 'M') || args_has(args, 'S')) {
		/* Key events carry no mouse position yet, so there is nothing to drag. */
		return CMD_RETURN_NORMAL;
	}

	swp = args_has(args, 's') ? cmdq_get_source(item)->wp : wp;
	if (swp == NULL)
		swp = wp;
	if (window_pane_set_mode(wp, swp, &window_copy_mode, NULL, args) == 0) {
		/* Entered by a key or a command, never by the mouse: line numbers follow. */
		window_copy_set_line_numbers(wp, 1);
	}
	if (args_has(args, 'u'))
		window_copy_page_up_pane(wp, 0);
	if (args_has(args, 'd'))
		window_copy_page_down_pane(wp, 0, args_has(args, 'e'));
	return CMD_RETURN_NORMAL;
}

const struct cmd_exec_entry cmd_copy_mode_exec_table[] = {
	{ "copy-mode", cmd_copy_mode_exec },
	{ NULL, NULL },
};
