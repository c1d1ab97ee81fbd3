// Key tables and their bindings, with the default bindings of the prefix table.
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"

static int
key_bindings_cmp(struct key_binding *bd1, struct key_binding *bd2)
{
	if (bd1->key < bd2->key)
		return -1;
	if (bd1->key > bd2->key)
		return 1;
	return 0;
}
RB_GENERATE(key_bindings, key_binding, entry, key_bindings_cmp);

static int
key_table_cmp(struct key_table *table1, struct key_table *table2)
{
	return strcmp(table1->name, table2->name);
}
RB_GENERATE(key_tables, key_table, entry, key_table_cmp);
static struct key_tables key_tables = RB_INITIALIZER(&key_tables);

struct key_table *
key_bindings_get_table(const char *name, int create)
{
	struct key_table table_find, *table;

	table_find.name = name;
	table = RB_FIND(key_tables, &key_tables, &table_find);
	if (table != NULL || !create)
		return table;

	table = (struct key_table *)xcalloc(1, sizeof *table);
	table->name = xstrdup(name);
	RB_INIT(&table->key_bindings);
	RB_INIT(&table->default_key_bindings);
	table->references = 1; /* one reference in key_tables */
	RB_INSERT(key_tables, &key_tables, table);
	return table;
}

static void
key_bindings_free(struct key_binding *bd)
{
	cmd_list_free(bd->cmdlist);
	free((void *)bd->note);
	free(bd);
}

static void
key_bindings_free_table(struct key_table *table)
{
	struct key_binding *bd, *bd1;

	RB_FOREACH_SAFE(bd, key_bindings, &table->key_bindings, bd1) {
		RB_REMOVE(key_bindings, &table->key_bindings, bd);
		key_bindings_free(bd);
	}
	RB_FOREACH_SAFE(bd, key_bindings, &table->default_key_bindings, bd1) {
		RB_REMOVE(key_bindings, &table->default_key_bindings, bd);
		key_bindings_free(bd);
	}
	free((void *)table->name);
	free(table);
}

void
key_bindings_unref_table(struct key_table *table)
{
	if (table == NULL)
		return;
	if (--table->references == 0)
		key_bindings_free_table(table);
}

struct key_binding *
key_bindings_get(struct key_table *table, key_code key)
{
	struct key_binding bd;

	bd.key = key;
	return RB_FIND(key_bindings, &table->key_bindings, &bd);
}

void
key_bindings_add(const char *name, key_code key, const char *note, int repeat,
    struct cmd_list *cmdlist)
{
	struct key_table *table;
	struct key_binding *bd;
	char *s;

	table = key_bindings_get_table(name, 1);

	bd = key_bindings_get(table, key & ~KEYC_MASK_FLAGS);
	if (cmdlist == NULL) {
		if (bd != NULL) {
			free((void *)bd->note);
			bd->note = note != NULL ? xstrdup(note) : NULL;
		}
		return;
	}
	if (bd != NULL) {
		RB_REMOVE(key_bindings, &table->key_bindings, bd);
		key_bindings_free(bd);
	}

	bd = (struct key_binding *)xcalloc(1, sizeof *bd);
	bd->key = (key & ~KEYC_MASK_FLAGS);
	if (note != NULL)
		bd->note = xstrdup(note);
	RB_INSERT(key_bindings, &table->key_bindings, bd);

	if (repeat)
		bd->flags |= KEY_BINDING_REPEAT;
	bd->cmdlist = cmdlist;

	s = cmd_list_print(bd->cmdlist, 0);
	log_debug("%s: %#llx %s = %s", __func__, bd->key, key_string_lookup_key(bd->key, 1), s);
	free(s);
}

void
key_bindings_remove(const char *name, key_code key)
{
	struct key_table *table;
	struct key_binding *bd;

	table = key_bindings_get_table(name, 0);
	if (table == NULL)
		return;
	bd = key_bindings_get(table, key & ~KEYC_MASK_FLAGS);
	if (bd == NULL)
		return;
	log_debug("%s: %#llx %s", __func__, bd->key, key_string_lookup_key(bd->key, 1));
	RB_REMOVE(key_bindings, &table->key_bindings, bd);
	key_bindings_free(bd);
}

/* The defaults of the commands this server runs so far (the rest arrive with their commands). */
static const char *key_bindings_defaults[] = {
	"bind -N 'Send the prefix key' C-b { send-prefix }",
	"bind -N 'Split window vertically' '\"' { split-window }",
	"bind -N 'Split window horizontally' % { split-window -h }",
	"bind -N 'Detach the current client' d { detach-client }",
	"bind -N 'Create a new window' c { new-window }",
	"bind -N 'Kill the active pane' x { kill-pane }",
	"bind -N 'Zoom the active pane' z { resize-pane -Z }",
	"bind -N 'Select the next pane' o { select-pane -t:.+ }",
	"bind -N 'Select the next window' n { select-window -t:+ }",
	"bind -N 'Select the previous window' p { select-window -t:- }",
	"bind -N 'Select window 0' 0 { select-window -t:=0 }",
	"bind -N 'Select window 1' 1 { select-window -t:=1 }",
	"bind -N 'Select window 2' 2 { select-window -t:=2 }",
	"bind -N 'Spread panes out evenly' E { select-layout -E }",
	"bind -N 'Set the even-horizontal layout' M-1 { select-layout even-horizontal }",
	"bind -N 'Set the even-vertical layout' M-2 { select-layout even-vertical }",
	"bind -N 'Select the next layout' Space { next-layout }",
};

void
key_bindings_init(void)
{
	struct cmd_parse_result *pr;
	struct cmd_list *cmdlist;
	struct cmd *cmd;
	struct args *args;
	const char *key_name, *note;
	key_code key;
	u_int i;

	for (i = 0; i < nitems(key_bindings_defaults); i++) {
		pr = cmd_parse_from_string(key_bindings_defaults[i], NULL);
		if (pr->status != CMD_PARSE_SUCCESS) {
			log_debug("%s", pr->error);
			fatalx("bad default key: %s", key_bindings_defaults[i]);
		}
		cmdlist = pr->cmdlist;
		cmd = cmd_list_first(cmdlist);
		args = cmd_get_args(cmd);
		key_name = args_string(args, 0);
		note = args_get(args, 'N');
		key = key_string_lookup_string(key_name);
		if (key == KEYC_UNKNOWN || key == KEYC_NONE)
			fatalx("bad default key: %s", key_bindings_defaults[i]);
		struct args_value *value = args_value(args, 1);
		if (value != NULL && value->type == ARGS_COMMANDS) {
			cmd_list_ref(value->cmdlist);
			key_bindings_add("prefix", key, note, args_has(args, 'r'), value->cmdlist);
		}
		cmd_list_free(cmdlist);
	}
	/* The root table always exists. */
	key_bindings_get_table("root", 1);
}

static enum cmd_retval
key_bindings_read_only(struct cmdq_item *item, void *)
{
	cmdq_error(item, "client is read-only");
	return CMD_RETURN_ERROR;
}

struct cmdq_item *
key_bindings_dispatch(struct key_binding *bd, struct cmdq_item *item, struct client *c,
    struct cmd_find_state *fs)
{
	struct cmdq_item *new_item;

	if (c != NULL && (c->flags & CLIENT_READONLY) &&
	    !cmd_list_all_have(bd->cmdlist, CMD_READONLY))
		new_item = cmdq_get_callback(key_bindings_read_only, NULL);
	else {
		struct cmdq_state *state = cmdq_new_state(fs, NULL, 0);
		new_item = cmdq_get_command(bd->cmdlist, state);
		cmdq_free_state(state);
	}
	if (item != NULL)
		new_item = cmdq_insert_after(item, new_item);
	else
		new_item = cmdq_append(c, new_item);
	return new_item;
}
