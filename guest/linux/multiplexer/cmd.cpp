// The command table, single commands and command lists.
#include <ctype.h>

#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/options.h"

#include <initializer_list>

struct cmd {
	const struct cmd_entry *entry;
	struct args *args;
	u_int group;
	char *file;
	u_int line;
	int parse_flags;
	TAILQ_ENTRY(cmd) qentry;
};
TAILQ_HEAD(cmds, cmd);

struct cmd_list {
	int references;
	u_int group;
	struct cmds *list;
};

/* Next group number for new command lists. */
static u_int cmd_list_next_group = 1;

/*
 * Runs a command through the routine built for it. Commands whose behaviour is not built yet
 * report so rather than doing nothing silently.
 */
static enum cmd_retval
cmd_exec_unavailable(struct cmd *self, struct cmdq_item *item)
{
	const struct cmd_exec_entry *e;

	for (const struct cmd_exec_entry *table : { cmd_exec_table, cmd_list_exec_table,
		 cmd_rename_exec_table, cmd_display_message_exec_table,
		 cmd_refresh_client_exec_table, cmd_source_file_exec_table,
		 cmd_wait_for_exec_table, cmd_capture_pane_exec_table,
		 cmd_copy_mode_exec_table }) {
		for (e = table; e->name != NULL; e++) {
			if (strcmp(e->name, self->entry->name) == 0)
				return e->exec(self, item);
		}
	}
	log_debug("%s: %s is not available", __func__, self->entry->name);
	cmdq_error(item, "%s is not available yet", self->entry->name);
	return CMD_RETURN_ERROR;
}

const struct cmd_entry cmd_table[] = {
	{ "attach-session", "attach", { "c:dEf:rt:x", 0, 0, NULL }, "[-dErx] [-c working-directory] [-f flags] [-t target-session]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_STARTSERVER | CMD_READONLY, cmd_exec_unavailable },
	{ "bind-key", "bind", { "nrN:T:", 1, -1, args_parse_any_block }, "[-nr] [-T key-table] [-N note] key [command [argument ...]]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "break-pane", "breakp", { "abdPF:n:s:t:Wx:X:y:Y:", 0, 0, NULL }, "[-abdPW] [-F format] [-n window-name] [-s src-pane] [-t dst-window] [-x width] [-y height] [-X x-position] [-Y y-position]",
	  { 's', CMD_FIND_PANE, 0 }, { 't', CMD_FIND_WINDOW, CMD_FIND_WINDOW_INDEX }, 0, cmd_exec_unavailable },
	{ "capture-pane", "capturep", { "ab:CeE:FHIJLMNpPqRS:Tt:", 0, 0, NULL }, "[-aCeFHIJLMNpPqRT] [-b buffer-name] [-E end-line] [-S start-line] [-t target-pane]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "choose-buffer", NULL, { "F:f:K:kNO:rt:yZ", 0, 1, args_parse_any_block }, "[-kNrZ] [-F format] [-f filter] [-K key-format] [-O sort-order] [-t target-pane] [template]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "choose-client", NULL, { "F:f:hiK:kNO:rt:yZ", 0, 1, args_parse_any_block }, "[-hikNrZ] [-F format] [-f filter] [-K key-format] [-O sort-order] [-t target-pane] [template]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "choose-tree", NULL, { "F:f:GhK:kNO:rst:wyZ", 0, 1, args_parse_any_block }, "[-GhkNrswZ] [-F format] [-f filter] [-K key-format] [-O sort-order] [-t target-pane] [template]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "clear-history", "clearhist", { "HSt:", 0, 0, NULL }, "[-HS] [-t target-pane]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "clear-prompt-history", "clearphist", { "T:", 0, 0, NULL }, "[-T prompt-type]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "clock-mode", NULL, { "t:", 0, 0, NULL }, "[-t target-pane]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "command-prompt", NULL, { "1CbeFiklI:NPp:t:T:", 0, 1, args_parse_any_block }, "[-1CbeFiklNP] [-I inputs] [-p prompts] [-t target-client] [-T prompt-type] [template]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_CLIENT_TFLAG, cmd_exec_unavailable },
	{ "confirm-before", "confirm", { "bc:p:t:y", 1, 1, args_parse_any_block }, "[-by] [-c confirm-key] [-p prompt] [-t target-client] command",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_CLIENT_TFLAG, cmd_exec_unavailable },
	{ "copy-mode", NULL, { "dekHMqSs:t:u", 0, 0, NULL }, "[-dekHMqSu] [-s src-pane] [-t target-pane]",
	  { 's', CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, CMD_READONLY | CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "customize-mode", NULL, { "F:f:kNt:yZ", 0, 0, NULL }, "[-kNZ] [-F format] [-f filter] [-t target-pane]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "delete-buffer", "deleteb", { "b:", 0, 0, NULL }, "[-b buffer-name]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "detach-client", "detach", { "aE:s:t:P", 0, 0, NULL }, "[-aP] [-E shell-command] [-s target-session] [-t target-client]",
	  { 's', CMD_FIND_SESSION, CMD_FIND_CANFAIL }, { 0, CMD_FIND_PANE, 0 }, CMD_READONLY | CMD_CLIENT_TFLAG, cmd_exec_unavailable },
	{ "display-menu", "menu", { "b:c:C:H:s:S:MOt:T:x:y:", 1, -1, args_parse_display_menu }, "[-MO] [-b border-lines] [-c target-client] [-C starting-choice] [-H selected-style] [-s style] [-S border-style] [-t target-pane] [-T title] [-x position] [-y position] name [key] [command] ...",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, CMD_AFTERHOOK | CMD_CLIENT_CFLAG, cmd_exec_unavailable },
	{ "display-message", "display", { "aCc:d:jlINpt:F:v", 0, 1, NULL }, "[-aCIjlNpv] [-c target-client] [-d delay] [-F format] [-t target-pane] [message]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, CMD_FIND_CANFAIL }, CMD_AFTERHOOK | CMD_CLIENT_CFLAG | CMD_CLIENT_CANFAIL, cmd_exec_unavailable },
	{ "display-panes", "displayp", { "d:kNs:t:Z", 0, 1, args_parse_any_block }, "[-kNZ] [-d duration] [-s source-window] [-t target-pane] [template]",
	  { 's', CMD_FIND_WINDOW, 0 }, { 't', CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "display-popup", "popup", { "Bb:Cc:d:e:Eh:kNs:S:t:T:w:x:y:", 0, -1, NULL }, "[-BCEkN] [-b border-lines] [-c target-client] [-d start-directory] [-e environment] [-h height] [-s style] [-S border-style] [-t target-pane] [-T title] [-w width] [-x position] [-y position] [shell-command [argument ...]]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, CMD_AFTERHOOK | CMD_CLIENT_CFLAG, cmd_exec_unavailable },
	{ "find-window", "findw", { "CiNrt:TZ", 1, 1, NULL }, "[-CiNrTZ] [-t target-pane] match-string",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "has-session", "has", { "t:", 0, 0, NULL }, "[-t target-session]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_SESSION, 0 }, 0, cmd_exec_unavailable },
	{ "if-shell", "if", { "bFt:", 2, 3, args_parse_if_shell }, "[-bF] [-t target-pane] shell-command command [command]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, CMD_FIND_CANFAIL }, 0, cmd_exec_unavailable },
	{ "join-pane", "joinp", { "bdfhvp:l:s:t:", 0, 0, NULL }, "[-bdfhv] [-l size] [-s src-pane] [-t dst-pane]",
	  { 's', CMD_FIND_PANE, CMD_FIND_DEFAULT_MARKED }, { 't', CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "kill-pane", "killp", { "af:t:", 0, 0, NULL }, "[-a] [-f filter] [-t target-pane]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "kill-server", NULL, { "", 0, 0, NULL }, "",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "kill-session", NULL, { "aCgf:t:", 0, 0, NULL }, "[-aCg] [-f filter] [-t target-session]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_SESSION, 0 }, 0, cmd_exec_unavailable },
	{ "kill-window", "killw", { "af:t:", 0, 0, NULL }, "[-a] [-f filter] [-t target-window]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_WINDOW, 0 }, 0, cmd_exec_unavailable },
	{ "last-pane", "lastp", { "det:Z", 0, 0, NULL }, "[-deZ] [-t target-window]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_WINDOW, 0 }, 0, cmd_exec_unavailable },
	{ "last-window", "last", { "t:", 0, 0, NULL }, "[-t target-session]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_SESSION, 0 }, 0, cmd_exec_unavailable },
	{ "link-window", "linkw", { "abdks:t:", 0, 0, NULL }, "[-abdk] [-s src-window] [-t dst-window]",
	  { 's', CMD_FIND_WINDOW, 0 }, { 0, CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "list-buffers", "lsb", { "F:f:O:r", 0, 0, NULL }, "[-F format] [-f filter] [-O order]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "list-clients", "lsc", { "F:f:O:rt:", 0, 0, NULL }, "[-F format] [-f filter] [-O order][-t target-session]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_SESSION, 0 }, CMD_READONLY | CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "list-commands", "lscm", { "F:", 0, 1, NULL }, "[-F format] [command]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_STARTSERVER | CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "list-keys", "lsk", { "1aF:NO:P:rT:", 0, 1, NULL }, "[-1aNr] [-F format] [-O order] [-P prefix-string][-T key-table] [key]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_STARTSERVER | CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "list-panes", "lsp", { "aF:f:O:rst:", 0, 0, NULL }, "[-asr] [-F format] [-f filter] [-O order][-t target-window]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_WINDOW, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "list-sessions", "ls", { "F:f:O:r", 0, 0, NULL }, "[-r] [-F format] [-f filter] [-O order]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "list-windows", "lsw", { "aF:f:O:rt:", 0, 0, NULL }, "[-ar] [-F format] [-f filter] [-O order][-t target-session]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_SESSION, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "load-buffer", "loadb", { "b:t:w", 1, 1, NULL }, "[-b buffer-name] [-t target-client] path",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_AFTERHOOK | CMD_CLIENT_TFLAG | CMD_CLIENT_CANFAIL, cmd_exec_unavailable },
	{ "lock-client", "lockc", { "t:", 0, 0, NULL }, "[-t target-client]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_AFTERHOOK | CMD_CLIENT_TFLAG, cmd_exec_unavailable },
	{ "lock-server", "lock", { "", 0, 0, NULL }, "",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "lock-session", "locks", { "t:", 0, 0, NULL }, "[-t target-session]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_SESSION, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "move-pane", "movep", { "bdD::fhMvl:L::P:R::s:t:U::X:Y:z:", 0, 0, NULL }, "[-bdfhMv] [-D lines] [-l size] [-L columns] [-P position] [-R columns] [-s src-pane] [-t dst-pane] [-U lines] [-X x-position] [-Y y-position] [-z z-index]",
	  { 's', CMD_FIND_PANE, CMD_FIND_DEFAULT_MARKED }, { 't', CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "move-window", "movew", { "abdkrs:t:", 0, 0, NULL }, "[-abdkr] [-s src-window] [-t dst-window]",
	  { 's', CMD_FIND_WINDOW, 0 }, { 0, CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "new-pane", "newp", { "AbB:Cc:Dde:EfF:hIkl:KLMm:Op:PR:s:S:t:T:vWx:X:y:Y:Z", 0, -1, NULL }, "[-AbCDefhIkKLMOPvWZ] [-B border-lines] [-c start-directory] [-e environment] [-F format] [-l size] [-m message] [-p percentage] [-s style] [-S active-border-style] [-R inactive-border-style] [-T title] [-x width] [-y height] [-X x-position] [-Y y-position] [-t target-pane] [shell-command [argument ...]]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "new-session", "new", { "Ac:dDe:EF:f:n:Ps:t:x:Xy:", 0, -1, NULL }, "[-AdDEPX] [-c start-directory] [-e environment] [-F format] [-f flags] [-n window-name] [-s session-name] [-t target-session] [-x width] [-y height] [shell-command [argument ...]]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_SESSION, CMD_FIND_CANFAIL }, CMD_STARTSERVER, cmd_exec_unavailable },
	{ "new-window", "neww", { "abc:de:EF:kn:PSt:", 0, -1, NULL }, "[-abdEkPS] [-c start-directory] [-e environment] [-F format] [-n window-name] [-t target-window] [shell-command [argument ...]]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_WINDOW, CMD_FIND_WINDOW_INDEX }, 0, cmd_exec_unavailable },
	{ "next-layout", "nextl", { "t:", 0, 0, NULL }, "[-t target-window]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_WINDOW, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "next-window", "next", { "at:", 0, 0, NULL }, "[-a] [-t target-session]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_SESSION, 0 }, 0, cmd_exec_unavailable },
	{ "paste-buffer", "pasteb", { "db:prSs:t:", 0, 0, NULL }, "[-dprS] [-s separator] [-b buffer-name] [-t target-pane]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "pipe-pane", "pipep", { "IOot:", 0, 1, NULL }, "[-IOo] [-t target-pane] [shell-command]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "previous-layout", "prevl", { "t:", 0, 0, NULL }, "[-t target-window]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_WINDOW, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "previous-window", "prev", { "at:", 0, 0, NULL }, "[-a] [-t target-session]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_SESSION, 0 }, 0, cmd_exec_unavailable },
	{ "refresh-client", "refresh", { "A:B:cC:Df:r:F:lLRSt:U", 0, 1, NULL }, "[-cDlLRSU] [-A pane:state] [-B name:what:format] [-C XxY] [-f flags] [-r pane:report] [-t target-client] [adjustment]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_AFTERHOOK | CMD_CLIENT_TFLAG, cmd_exec_unavailable },
	{ "rename-session", "rename", { "t:", 1, 1, NULL }, "[-t target-session] new-name",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_SESSION, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "rename-window", "renamew", { "t:", 1, 1, NULL }, "[-t target-window] new-name",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_WINDOW, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "resize-pane", "resizep", { "D::L::MR::Tt:U::x:y:Z", 0, 1, NULL }, "[-MTZ] [-D lines] [-L columns] [-R columns] [-U lines] [-x width] [-y height] [-t target-pane]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "resize-window", "resizew", { "aADLRt:Ux:y:", 0, 1, NULL }, "[-aADLRU] [-x width] [-y height] [-t target-window] [adjustment]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_WINDOW, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "respawn-pane", "respawnp", { "c:e:Ekt:", 0, -1, NULL }, "[-Ek] [-c start-directory] [-e environment] [-t target-pane] [shell-command [argument ...]]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "respawn-window", "respawnw", { "c:e:Ekt:", 0, -1, NULL }, "[-Ek] [-c start-directory] [-e environment] [-t target-window] [shell-command [argument ...]]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_WINDOW, 0 }, 0, cmd_exec_unavailable },
	{ "rotate-window", "rotatew", { "Dt:UZ", 0, 0, NULL }, "[-DUZ] [-t target-window]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_WINDOW, 0 }, 0, cmd_exec_unavailable },
	{ "run-shell", "run", { "bd:Ct:Es:c:", 0, -1, args_parse_run_shell }, "[-bCE] [-c start-directory] [-d delay] [-t target-pane] [shell-command [argument ...]]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, CMD_FIND_CANFAIL }, 0, cmd_exec_unavailable },
	{ "save-buffer", "saveb", { "ab:", 1, 1, NULL }, "[-a] [-b buffer-name] path",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "select-layout", "selectl", { "Enopt:", 0, 1, NULL }, "[-Enop] [-t target-pane] [layout-name]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "select-pane", "selectp", { "DdegLlMmP:RT:t:UZ", 0, 0, NULL }, "[-DdeLlMmRUZ] [-T title] [-t target-pane]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "select-window", "selectw", { "lnpTt:", 0, 0, NULL }, "[-lnpT] [-t target-window]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_WINDOW, 0 }, 0, cmd_exec_unavailable },
	{ "send-keys", "send", { "c:FHKlMN:Rt:X", 0, -1, NULL }, "[-FHKlMRX] [-c target-client] [-N repeat-count] [-t target-pane] [key ...]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, CMD_READONLY | CMD_AFTERHOOK | CMD_CLIENT_CFLAG | CMD_CLIENT_CANFAIL, cmd_exec_unavailable },
	{ "send-prefix", NULL, { "2t:", 0, 0, NULL }, "[-2] [-t target-pane]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "server-access", NULL, { "adglrw", 0, 1, NULL }, "[-adglrw] [-t target-pane] [user|group]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_CLIENT_CANFAIL, cmd_exec_unavailable },
	{ "set-buffer", "setb", { "ab:t:n:w", 0, 1, NULL }, "[-aw] [-b buffer-name] [-n new-buffer-name] [-t target-client] [data]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_AFTERHOOK | CMD_CLIENT_TFLAG | CMD_CLIENT_CANFAIL, cmd_exec_unavailable },
	{ "set-environment", "setenv", { "Fhgrt:u", 1, 2, NULL }, "[-Fhgru] [-t target-session] variable [value]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_SESSION, CMD_FIND_CANFAIL }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "set-hook", NULL, { "agpERTt:uB:w", 0, 2, args_parse_set_option }, "[-agpERTuw] [-B name:what:format] [-t target-pane] [hook] [command]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, CMD_FIND_CANFAIL }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "set-option", "set", { "aFgopqst:uUw", 1, 2, args_parse_set_option }, "[-aFgopqsuUw] [-t target-pane] option [value]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, CMD_FIND_CANFAIL }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "set-window-option", "setw", { "aFgoqt:u", 1, 2, args_parse_set_option }, "[-aFgoqu] [-t target-window] option [value]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_WINDOW, CMD_FIND_CANFAIL }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "show-buffer", "showb", { "b:", 0, 0, NULL }, "[-b buffer-name]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "show-environment", "showenv", { "hgst:", 0, 1, NULL }, "[-hgs] [-t target-session] [variable]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_SESSION, CMD_FIND_CANFAIL }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "show-hooks", NULL, { "BF:gpt:w", 0, 1, NULL }, "[-Bgpw] [-F format] [-t target-pane] [hook]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, CMD_FIND_CANFAIL }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "show-messages", "showmsgs", { "JTt:", 0, 0, NULL }, "[-JT] [-t target-client]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_AFTERHOOK | CMD_CLIENT_TFLAG | CMD_CLIENT_CANFAIL, cmd_exec_unavailable },
	{ "show-options", "show", { "AgF:Hpqst:vw", 0, 1, NULL }, "[-AgHpqsvw] [-F format] [-t target-pane] [option]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, CMD_FIND_CANFAIL }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "show-prompt-history", "showphist", { "T:", 0, 0, NULL }, "[-T prompt-type]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "show-window-options", "showw", { "F:gvt:", 0, 1, NULL }, "[-gv] [-F format] [-t target-window] [option]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_WINDOW, CMD_FIND_CANFAIL }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "source-file", "source", { "t:Fnqv", 1, -1, NULL }, "[-Fnqv] [-t target-pane] path ...",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, CMD_FIND_CANFAIL }, 0, cmd_exec_unavailable },
	{ "split-window", "splitw", { "bB:c:de:EfF:hIkl:m:p:PR:s:S:t:T:vWZ", 0, -1, NULL }, "[-bdefhIklPvWZ] [-B border-lines] [-c start-directory] [-e environment] [-F format] [-l size] [-m message] [-p percentage] [-s style] [-S active-border-style] [-R inactive-border-style] [-T title] [-t target-pane] [shell-command [argument ...]]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "start-server", "start", { "", 0, 0, NULL }, "",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_STARTSERVER, cmd_exec_unavailable },
	{ "suspend-client", "suspendc", { "t:", 0, 0, NULL }, "[-t target-client]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_CLIENT_TFLAG, cmd_exec_unavailable },
	{ "swap-pane", "swapp", { "dDs:t:UZ", 0, 0, NULL }, "[-dDUZ] [-s src-pane] [-t dst-pane]",
	  { 's', CMD_FIND_PANE, CMD_FIND_DEFAULT_MARKED }, { 't', CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "swap-window", "swapw", { "ds:t:", 0, 0, NULL }, "[-d] [-s src-window] [-t dst-window]",
	  { 's', CMD_FIND_WINDOW, CMD_FIND_DEFAULT_MARKED }, { 't', CMD_FIND_WINDOW, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "switch-client", "switchc", { "c:EFlnO:pt:rT:Z", 0, 0, NULL }, "[-ElnprZ] [-c target-client] [-t target-session] [-T key-table] [-O order]",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_READONLY | CMD_CLIENT_CFLAG, cmd_exec_unavailable },
	{ "switch-mode", NULL, { "F:kst:wZ", 0, 1, args_parse_any_block }, "[-kswZ] [-F format] [-t target-pane] [command]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
	{ "unbind-key", "unbind", { "anqT:", 0, 1, NULL }, "[-anq] [-T key-table] key",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, CMD_AFTERHOOK, cmd_exec_unavailable },
	{ "unlink-window", "unlinkw", { "kt:", 0, 0, NULL }, "[-k] [-t target-window]",
	  { 0, CMD_FIND_PANE, 0 }, { 't', CMD_FIND_WINDOW, 0 }, 0, cmd_exec_unavailable },
	{ "wait-for", "wait", { "EF:LSUlvw:", 1, 1, NULL }, "[-ELSUlv] [-F format] [-w waiter] name",
	  { 0, CMD_FIND_PANE, 0 }, { 0, CMD_FIND_PANE, 0 }, 0, cmd_exec_unavailable },
};
const size_t cmd_table_size = nitems(cmd_table);

void
cmd_log_argv(int argc, char **argv, const char *fmt, ...)
{
	char *prefix;
	va_list ap;
	int i;

	va_start(ap, fmt);
	xvasprintf(&prefix, fmt, ap);
	va_end(ap);

	for (i = 0; i < argc; i++)
		log_debug("%s: argv[%d]=%s", prefix, i, argv[i]);
	free(prefix);
}

void
cmd_prepend_argv(int *argc, char ***argv, const char *arg)
{
	char **new_argv;
	int i;

	new_argv = (char **)xreallocarray(NULL, (*argc) + 1, sizeof *new_argv);
	new_argv[0] = xstrdup(arg);
	for (i = 0; i < *argc; i++)
		new_argv[1 + i] = (*argv)[i];

	free(*argv);
	*argv = new_argv;
	(*argc)++;
}

void
cmd_append_argv(int *argc, char ***argv, const char *arg)
{
	*argv = (char **)xreallocarray(*argv, (*argc) + 1, sizeof **argv);
	(*argv)[(*argc)++] = xstrdup(arg);
}

int
cmd_pack_argv(int argc, char **argv, char *buf, size_t len)
{
	size_t arglen;
	int i;

	if (argc == 0)
		return 0;
	cmd_log_argv(argc, argv, "%s", __func__);

	*buf = '\0';
	for (i = 0; i < argc; i++) {
		if (strlcpy(buf, argv[i], len) >= len)
			return -1;
		arglen = strlen(argv[i]) + 1;
		buf += arglen;
		len -= arglen;
	}

	return 0;
}

int
cmd_unpack_argv(char *buf, size_t len, int argc, char ***argv)
{
	int i;
	size_t arglen;

	if (argc == 0)
		return 0;
	if (argc < 0 || argc > 1000)
		return -1;
	if (len == 0)
		return -1;
	buf[len - 1] = '\0';

	*argv = (char **)xcalloc(argc, sizeof **argv);
	for (i = 0; i < argc; i++) {
		if (len == 0) {
			cmd_free_argv(argc, *argv);
			*argv = NULL;
			return -1;
		}

		arglen = strlen(buf) + 1;
		(*argv)[i] = xstrdup(buf);

		buf += arglen;
		len -= arglen;
	}
	cmd_log_argv(argc, *argv, "%s", __func__);

	return 0;
}

char **
cmd_copy_argv(int argc, char **argv)
{
	char **new_argv;
	int i;

	if (argc == 0)
		return NULL;
	new_argv = (char **)xcalloc(argc + 1, sizeof *new_argv);
	for (i = 0; i < argc; i++) {
		if (argv[i] != NULL)
			new_argv[i] = xstrdup(argv[i]);
	}
	return new_argv;
}

void
cmd_free_argv(int argc, char **argv)
{
	int i;

	if (argc == 0)
		return;
	for (i = 0; i < argc; i++)
		free(argv[i]);
	free(argv);
}

char *
cmd_stringify_argv(int argc, char **argv)
{
	char *buf = NULL, *s;
	size_t len = 0;
	int i;

	if (argc == 0)
		return xstrdup("");

	for (i = 0; i < argc; i++) {
		s = args_escape(argv[i]);
		log_debug("%s: %u %s = %s", __func__, i, argv[i], s);

		len += strlen(s) + 1;
		buf = (char *)xrealloc(buf, len);

		if (i == 0)
			*buf = '\0';
		else
			strlcat(buf, " ", len);
		strlcat(buf, s, len);

		free(s);
	}
	return buf;
}

int
cmd_get_parse_flags(struct cmd *cmd)
{
	return cmd->parse_flags;
}

const struct cmd_entry *
cmd_get_entry(struct cmd *cmd)
{
	return cmd->entry;
}

struct args *
cmd_get_args(struct cmd *cmd)
{
	return cmd->args;
}

u_int
cmd_get_group(struct cmd *cmd)
{
	return cmd->group;
}

void
cmd_get_source(struct cmd *cmd, const char **file, u_int *line)
{
	if (file != NULL)
		*file = cmd->file;
	if (line != NULL)
		*line = cmd->line;
}

char *
cmd_get_alias(const char *name)
{
	struct options_entry *o;
	struct options_array_item *a;
	union options_value *ov;
	size_t wanted, n;
	const char *equals;

	if (global_options == NULL)
		return NULL;
	o = options_get_only(global_options, "command-alias");
	if (o == NULL)
		return NULL;
	wanted = strlen(name);

	a = options_array_first(o);
	while (a != NULL) {
		ov = options_array_item_value(a);

		equals = strchr(ov->string, '=');
		if (equals != NULL) {
			n = (size_t)(equals - ov->string);
			if (n == wanted && strncmp(name, ov->string, n) == 0)
				return xstrdup(equals + 1);
		}

		a = options_array_next(a);
	}
	return NULL;
}

const struct cmd_entry *
cmd_find(const char *name, char **cause)
{
	const struct cmd_entry *entry, *found;
	size_t i;
	int ambiguous;
	char s[8192];

	found = NULL;
	ambiguous = 0;
	for (i = 0; i < cmd_table_size; i++) {
		entry = &cmd_table[i];
		if (entry->alias != NULL && strcmp(entry->alias, name) == 0) {
			ambiguous = 0;
			found = entry;
			break;
		}

		if (strncmp(entry->name, name, strlen(name)) != 0)
			continue;
		if (found != NULL)
			ambiguous = 1;
		found = entry;

		if (strcmp(entry->name, name) == 0)
			break;
	}
	if (ambiguous)
		goto ambiguous;
	if (found == NULL) {
		xasprintf(cause, "unknown command: %s", name);
		return NULL;
	}
	return found;

ambiguous:
	*s = '\0';
	for (i = 0; i < cmd_table_size; i++) {
		entry = &cmd_table[i];
		if (strncmp(entry->name, name, strlen(name)) != 0)
			continue;
		if (strlcat(s, entry->name, sizeof s) >= sizeof s)
			break;
		if (strlcat(s, ", ", sizeof s) >= sizeof s)
			break;
	}
	if (strlen(s) >= 2)
		s[strlen(s) - 2] = '\0';
	xasprintf(cause, "ambiguous command: %s, could be: %s", name, s);
	return NULL;
}

struct cmd *
cmd_parse(struct args_value *values, u_int count, const char *file, u_int line, int parse_flags,
    char **cause)
{
	const struct cmd_entry *entry;
	struct cmd *cmd;
	struct args *args;
	char *error = NULL;

	if (count == 0 || values[0].type != ARGS_STRING) {
		xasprintf(cause, "no command");
		return NULL;
	}
	entry = cmd_find(values[0].string, cause);
	if (entry == NULL)
		return NULL;

	args = args_parse(&entry->args, values, count, &error);
	if (args == NULL && error == NULL) {
		xasprintf(cause, "usage: %s %s", entry->name, entry->usage);
		return NULL;
	}
	if (args == NULL) {
		xasprintf(cause, "command %s: %s", entry->name, error);
		free(error);
		return NULL;
	}

	cmd = (struct cmd *)xcalloc(1, sizeof *cmd);
	cmd->entry = entry;
	cmd->args = args;
	cmd->parse_flags = parse_flags;

	if (file != NULL)
		cmd->file = xstrdup(file);
	cmd->line = line;

	return cmd;
}

void
cmd_free(struct cmd *cmd)
{
	free(cmd->file);

	args_free(cmd->args);
	free(cmd);
}

struct cmd *
cmd_copy(struct cmd *cmd, int argc, char **argv)
{
	struct cmd *new_cmd;

	new_cmd = (struct cmd *)xcalloc(1, sizeof *new_cmd);
	new_cmd->entry = cmd->entry;
	new_cmd->args = args_copy(cmd->args, argc, argv);

	if (cmd->file != NULL)
		new_cmd->file = xstrdup(cmd->file);
	new_cmd->line = cmd->line;
	new_cmd->parse_flags = cmd->parse_flags;

	return new_cmd;
}

char *
cmd_print(struct cmd *cmd)
{
	char *out, *s;

	s = args_print(cmd->args);
	if (*s != '\0')
		xasprintf(&out, "%s %s", cmd->entry->name, s);
	else
		out = xstrdup(cmd->entry->name);
	free(s);

	return out;
}

struct cmd_list *
cmd_list_new(void)
{
	struct cmd_list *cmdlist;

	cmdlist = (struct cmd_list *)xcalloc(1, sizeof *cmdlist);
	cmdlist->references = 1;
	cmdlist->group = cmd_list_next_group++;
	cmdlist->list = (struct cmds *)xcalloc(1, sizeof *cmdlist->list);
	TAILQ_INIT(cmdlist->list);
	return cmdlist;
}

void
cmd_list_ref(struct cmd_list *cmdlist)
{
	cmdlist->references++;
}

void
cmd_list_append(struct cmd_list *cmdlist, struct cmd *cmd)
{
	cmd->group = cmdlist->group;
	TAILQ_INSERT_TAIL(cmdlist->list, cmd, qentry);
}

void
cmd_list_append_all(struct cmd_list *cmdlist, struct cmd_list *from)
{
	struct cmd *cmd;

	TAILQ_FOREACH(cmd, from->list, qentry)
		cmd->group = cmdlist->group;
	TAILQ_CONCAT(cmdlist->list, from->list, qentry);
}

void
cmd_list_move(struct cmd_list *cmdlist, struct cmd_list *from)
{
	TAILQ_CONCAT(cmdlist->list, from->list, qentry);
	cmdlist->group = cmd_list_next_group++;
}

void
cmd_list_free(struct cmd_list *cmdlist)
{
	struct cmd *cmd, *cmd1;

	if (--cmdlist->references != 0)
		return;

	TAILQ_FOREACH_SAFE(cmd, cmdlist->list, qentry, cmd1) {
		TAILQ_REMOVE(cmdlist->list, cmd, qentry);
		cmd_free(cmd);
	}
	free(cmdlist->list);
	free(cmdlist);
}

struct cmd_list *
cmd_list_copy(const struct cmd_list *cmdlist, int argc, char **argv)
{
	struct cmd *cmd;
	struct cmd_list *new_cmdlist;
	struct cmd *new_cmd;
	u_int group = cmdlist->group;
	char *s;

	s = cmd_list_print(cmdlist, 0);
	log_debug("%s: %s", __func__, s);
	free(s);

	new_cmdlist = cmd_list_new();
	TAILQ_FOREACH(cmd, cmdlist->list, qentry) {
		if (cmd->group != group) {
			new_cmdlist->group = cmd_list_next_group++;
			group = cmd->group;
		}
		new_cmd = cmd_copy(cmd, argc, argv);
		cmd_list_append(new_cmdlist, new_cmd);
	}

	s = cmd_list_print(new_cmdlist, 0);
	log_debug("%s: %s", __func__, s);
	free(s);

	return new_cmdlist;
}

char *
cmd_list_print(const struct cmd_list *cmdlist, int flags)
{
	struct cmd *cmd, *next;
	char *buf, *this_;
	size_t len;
	const char *separator;
	const char *single_separator = (flags & CMD_LIST_PRINT_ESCAPED) ? " \\; " : " ; ";
	const char *double_separator = (flags & CMD_LIST_PRINT_ESCAPED) ? " \\;\\; " : " ;; ";

	len = 1;
	buf = (char *)xcalloc(1, len);

	TAILQ_FOREACH(cmd, cmdlist->list, qentry) {
		this_ = cmd_print(cmd);

		len += strlen(this_) + 6;
		buf = (char *)xrealloc(buf, len);

		strlcat(buf, this_, len);

		next = TAILQ_NEXT(cmd, qentry);
		if (next != NULL) {
			if (cmd->group != next->group && (~flags & CMD_LIST_PRINT_NO_GROUPS))
				separator = double_separator;
			else
				separator = single_separator;
			strlcat(buf, separator, len);
		}

		free(this_);
	}

	return buf;
}

struct cmd *
cmd_list_first(struct cmd_list *cmdlist)
{
	return TAILQ_FIRST(cmdlist->list);
}

struct cmd *
cmd_list_next(struct cmd *cmd)
{
	return TAILQ_NEXT(cmd, qentry);
}

int
cmd_list_all_have(struct cmd_list *cmdlist, int flag)
{
	struct cmd *cmd;

	TAILQ_FOREACH(cmd, cmdlist->list, qentry) {
		if ((cmd->entry->flags & flag) != flag)
			return 0;
	}
	return 1;
}

int
cmd_list_any_have(struct cmd_list *cmdlist, int flag)
{
	struct cmd *cmd;

	TAILQ_FOREACH(cmd, cmdlist->list, qentry) {
		if (cmd->entry->flags & flag)
			return 1;
	}
	return 0;
}

char *
cmd_template_replace(const char *template_, const char *s, int idx)
{
	char ch, *buf;
	const char *ptr, *cp, quote[] = "\"\\$;~";
	int replaced, quoted;
	size_t len;

	if (strchr(template_, '%') == NULL)
		return xstrdup(template_);

	buf = (char *)xmalloc(1);
	*buf = '\0';
	len = 0;
	replaced = 0;

	ptr = template_;
	while (*ptr != '\0') {
		switch (ch = *ptr++) {
		case '%':
			if (*ptr < '1' || *ptr > '9' || *ptr - '0' != idx) {
				if (*ptr != '%' || replaced)
					break;
				replaced = 1;
			}
			ptr++;

			quoted = (*ptr == '%');
			if (quoted)
				ptr++;

			buf = (char *)xrealloc(buf, len + (strlen(s) * 3) + 1);
			for (cp = s; *cp != '\0'; cp++) {
				if (quoted && strchr(quote, *cp) != NULL)
					buf[len++] = '\\';
				if (!quoted && ptr[-1] == '%' && ptr[-2] == '%' && *cp == '\'') {
					/* %% sits inside single quotes: close, escape, reopen. */
					buf = (char *)xrealloc(buf, len + 4 + (strlen(cp) * 4) + 1);
					buf[len++] = '\'';
					buf[len++] = '\\';
					buf[len++] = '\'';
					buf[len++] = '\'';
					continue;
				}
				buf[len++] = *cp;
			}
			buf[len] = '\0';
			continue;
		}
		buf = (char *)xrealloc(buf, len + 2);
		buf[len++] = ch;
		buf[len] = '\0';
	}

	return buf;
}
