// capture-pane and clear-history: a pane's lines copied out as text, and its history dropped.
#include <string>

#include "guest/linux/multiplexer/control.h"
#include "guest/linux/multiplexer/format.h"
#include "guest/linux/multiplexer/paste.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/window.h"

/* -S or -E: "-" is the far end, a number counts from the first visible row. */
static u_int
cmd_capture_pane_row(struct cmdq_item *item, struct args *args, u_char flag, struct grid *gd,
    int top)
{
	const char *value = args_get(args, flag);
	char *cause;
	long long n;

	if (value != NULL && strcmp(value, "-") == 0)
		return top ? 0 : gd->hsize + gd->sy - 1;
	if (value == NULL)
		return top ? gd->hsize : gd->hsize + gd->sy - 1;
	n = args_strtonum_and_expand(args, flag, INT_MIN, SHRT_MAX, item, &cause);
	if (cause != NULL) {
		free(cause);
		return top ? gd->hsize : gd->hsize + gd->sy - 1;
	}
	if (n < 0 && (u_int)-n > gd->hsize)
		return 0;
	return (u_int)((long long)gd->hsize + n);
}

static std::string
cmd_capture_pane_flags(int flags)
{
	std::string out;

	if (flags & GRID_LINE_DEAD)
		out += 'D';
	if (flags & GRID_LINE_HYPERLINK)
		out += 'H';
	if (flags & GRID_LINE_START_OUTPUT)
		out += 'O';
	if (flags & GRID_LINE_START_PROMPT)
		out += 'P';
	if (flags & GRID_LINE_WRAPPED)
		out += 'W';
	if (flags & GRID_LINE_EXTENDED)
		out += 'X';
	return out.empty() ? "-" : out;
}

static enum cmd_retval
cmd_capture_pane_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct client *c = cmdq_get_client(item);
	struct window_pane *wp = cmdq_get_target(item)->wp;
	struct grid *gd;
	struct grid_cell *gc = NULL;
	const struct grid_line *gl;
	std::string out;
	u_int top, bottom, i, last;
	int flags = 0;
	char *line, *cause;

	if (strcmp(cmd_get_entry(self)->name, "clear-history") == 0) {
		if (args_has(args, 'S')) {
			/* Clearing the screen above the cursor's line needs the screen Part's
			 * line deletion for this use, which is not built. */
			cmdq_error(item, "clear-history -S is not available yet");
			return CMD_RETURN_ERROR;
		}
		grid_clear_history(wp->base.grid);
		server_redraw_window(wp->window);
		return CMD_RETURN_NORMAL;
	}
	if (args_has(args, 'R') || args_has(args, 'H') || args_has(args, 'M') ||
	    args_has(args, 'P')) {
		/* The grid dump, hyperlink lists, mode screens and pending input are not built. */
		cmdq_error(item, "capture-pane: that flag is not available yet");
		return CMD_RETURN_ERROR;
	}

	if (args_has(args, 'a')) {
		gd = wp->base.saved_grid;
		if (gd == NULL) {
			if (args_has(args, 'q'))
				return CMD_RETURN_NORMAL;
			cmdq_error(item, "no alternate screen");
			return CMD_RETURN_ERROR;
		}
	} else
		gd = wp->base.grid;

	top = cmd_capture_pane_row(item, args, 'S', gd, 1);
	bottom = cmd_capture_pane_row(item, args, 'E', gd, 0);
	last = gd->hsize + gd->sy - 1;
	if (top > last)
		top = last;
	if (bottom > last)
		bottom = last;
	if (bottom < top) {
		u_int tmp = top;
		top = bottom;
		bottom = tmp;
	}

	if (args_has(args, 'e'))
		flags |= GRID_STRING_WITH_SEQUENCES;
	if (args_has(args, 'C'))
		flags |= GRID_STRING_ESCAPE_SEQUENCES;
	if (!args_has(args, 'J') && !args_has(args, 'N'))
		flags |= GRID_STRING_TRIM_SPACES;
	if (!args_has(args, 'J') && !args_has(args, 'T'))
		flags |= GRID_STRING_EMPTY_CELLS;

	for (i = top; i <= bottom; i++) {
		gl = grid_peek_line(gd, i);
		line = grid_string_cells(gd, 0, i, gd->sx, &gc, flags, wp->screen);
		if (args_has(args, 'L'))
			out += std::to_string((int)i - (int)gd->hsize) + " ";
		if (args_has(args, 'I'))
			out += std::to_string((unsigned long long)(gl != NULL ? gl->time : 0)) + " ";
		if (args_has(args, 'F'))
			out += cmd_capture_pane_flags(gl != NULL ? gl->flags : 0) + " ";
		out += line;
		free(line);
		if (!args_has(args, 'J') || gl == NULL || (~gl->flags & GRID_LINE_WRAPPED))
			out += '\n';
	}

	if (args_has(args, 'p')) {
		if (!out.empty() && out.back() == '\n')
			out.pop_back();
		if (c != NULL && (c->flags & CLIENT_CONTROL))
			control_write(c, "%.*s", (int)out.size(), out.c_str());
		else if (c != NULL && c->session == NULL) {
			file_print_buffer(c, out.data(), out.size());
			file_print_buffer(c, (void *)"\n", 1);
		} else {
			cmdq_error(item, "can't write to client");
			return CMD_RETURN_ERROR;
		}
		return CMD_RETURN_NORMAL;
	}
	if (out.empty())
		return CMD_RETURN_NORMAL;
	char *data = (char *)xmalloc(out.size());
	memcpy(data, out.data(), out.size());
	if (args_has(args, 'b')) {
		if (paste_set(data, out.size(), args_get(args, 'b'), &cause) != 0) {
			cmdq_error(item, "%s", cause);
			free(cause);
			free(data);
			return CMD_RETURN_ERROR;
		}
	} else
		paste_add(NULL, data, out.size());
	return CMD_RETURN_NORMAL;
}

const struct cmd_exec_entry cmd_capture_pane_exec_table[] = {
	{ "capture-pane", cmd_capture_pane_exec },
	{ "clear-history", cmd_capture_pane_exec },
	{ NULL, NULL },
};
