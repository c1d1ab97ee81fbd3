// The command language: argument sets, commands, command lists, the command table and parser.
#ifndef VUZI_CMD_H
#define VUZI_CMD_H

#include "guest/linux/multiplexer/vuzi.h"

struct cmd;
struct cmd_list;
struct args;
struct args_entry;
struct args_command_state;
struct cmdq_item;
struct cmdq_state;

enum args_type { ARGS_NONE, ARGS_STRING, ARGS_COMMANDS };

struct args_value {
	enum args_type type;
	union {
		char *string;
		struct cmd_list *cmdlist;
	};
	char *cached;
	TAILQ_ENTRY(args_value) entry;
};

enum args_parse_type {
	ARGS_PARSE_INVALID,
	ARGS_PARSE_STRING,
	ARGS_PARSE_COMMANDS_OR_STRING,
	ARGS_PARSE_COMMANDS
};

typedef enum args_parse_type (*args_parse_cb)(struct args *, u_int, char **);
struct args_parse {
	const char *template_;
	int lower;
	int upper;
	args_parse_cb cb;
};

#define ARGS_ENTRY_OPTIONAL_VALUE 0x1

/* Command return values. */
enum cmd_retval {
	CMD_RETURN_ERROR = -1,
	CMD_RETURN_NORMAL = 0,
	CMD_RETURN_WAIT,
	CMD_RETURN_STOP
};

enum cmd_find_type { CMD_FIND_PANE, CMD_FIND_WINDOW, CMD_FIND_SESSION };
#define CMD_FIND_PREFER_UNATTACHED 0x1
#define CMD_FIND_QUIET 0x2
#define CMD_FIND_WINDOW_INDEX 0x4
#define CMD_FIND_DEFAULT_MARKED 0x8
#define CMD_FIND_EXACT_SESSION 0x10
#define CMD_FIND_EXACT_WINDOW 0x20
#define CMD_FIND_CANFAIL 0x40

struct cmd_entry_flag {
	char flag;
	enum cmd_find_type type;
	int flags;
};

struct cmd_entry {
	const char *name;
	const char *alias;
	struct args_parse args;
	const char *usage;
	struct cmd_entry_flag source;
	struct cmd_entry_flag target;
#define CMD_STARTSERVER 0x1
#define CMD_READONLY 0x2
#define CMD_AFTERHOOK 0x4
#define CMD_CLIENT_CFLAG 0x8
#define CMD_CLIENT_TFLAG 0x10
#define CMD_CLIENT_CANFAIL 0x20
	int flags;
	enum cmd_retval (*exec)(struct cmd *, struct cmdq_item *);
};

enum cmd_parse_status { CMD_PARSE_ERROR, CMD_PARSE_SUCCESS };
struct cmd_parse_result {
	enum cmd_parse_status status;
	struct cmd_list *cmdlist;
	char *error;
};
struct cmd_parse_input {
	int flags;
#define CMD_PARSE_QUIET 0x1
#define CMD_PARSE_PARSEONLY 0x2
#define CMD_PARSE_NOALIAS 0x4
#define CMD_PARSE_VERBOSE 0x8
#define CMD_PARSE_ONEGROUP 0x10
	const char *file;
	u_int line;
	struct cmdq_item *item;
	struct client *c;
};

/* arguments.cpp */
struct args *args_create(void);
struct args *args_parse(const struct args_parse *, struct args_value *, u_int, char **);
struct args *args_copy(struct args *, int, char **);
void args_to_vector(struct args *, int *, char ***);
struct args_value *args_from_vector(int, char **);
void args_free_value(struct args_value *);
void args_free_values(struct args_value *, u_int);
void args_free(struct args *);
char *args_print(struct args *);
char *args_escape(const char *);
void args_set(struct args *, u_char, struct args_value *, int);
int args_has(struct args *, u_char);
const char *args_get(struct args *, u_char);
u_char args_first(struct args *, struct args_entry **);
u_char args_next(struct args_entry **);
u_int args_count(struct args *);
struct args_value *args_values(struct args *);
struct args_value *args_value(struct args *, u_int);
const char *args_string(struct args *, u_int);
struct args_value *args_first_value(struct args *, u_char);
struct args_value *args_next_value(struct args_value *);
long long args_strtonum(struct args *, u_char, long long, long long, char **);
long long args_percentage(struct args *, u_char, long long, long long, long long, char **);
long long args_string_percentage(const char *, long long, long long, long long, char **);
long long args_strtonum_and_expand(struct args *, u_char, long long, long long, struct cmdq_item *,
    char **);
long long args_percentage_and_expand(struct args *, u_char, long long, long long, long long,
    struct cmdq_item *, char **);
long long args_string_percentage_and_expand(const char *, long long, long long, long long,
    struct cmdq_item *, char **);
struct args_command_state *args_make_commands_prepare(struct cmd *, struct cmdq_item *, u_int,
    const char *, int, int);
struct cmd_list *args_make_commands(struct args_command_state *, int, char **, char **);
void args_make_commands_free(struct args_command_state *);
char *args_make_commands_get_command(struct args_command_state *);
enum args_parse_type args_parse_any_block(struct args *, u_int, char **);
enum args_parse_type args_parse_if_shell(struct args *, u_int, char **);
enum args_parse_type args_parse_run_shell(struct args *, u_int, char **);
enum args_parse_type args_parse_set_option(struct args *, u_int, char **);
enum args_parse_type args_parse_display_menu(struct args *, u_int, char **);

/* The routines of the commands built so far, by command name (cmd_commands.cpp). */
struct cmd_exec_entry {
	const char *name;
	enum cmd_retval (*exec)(struct cmd *, struct cmdq_item *);
};
extern const struct cmd_exec_entry cmd_exec_table[];
extern const struct cmd_exec_entry cmd_list_exec_table[];
extern const struct cmd_exec_entry cmd_rename_exec_table[];
extern const struct cmd_exec_entry cmd_display_message_exec_table[];
extern const struct cmd_exec_entry cmd_refresh_client_exec_table[];
extern const struct cmd_exec_entry cmd_source_file_exec_table[];
extern const struct cmd_exec_entry cmd_wait_for_exec_table[];
extern const struct cmd_exec_entry cmd_capture_pane_exec_table[];
extern const struct cmd_exec_entry cmd_copy_mode_exec_table[];
void cmdq_error(struct cmdq_item *, const char *, ...) printflike(2, 3);

/* cmd.cpp */
extern const struct cmd_entry cmd_table[];
extern const size_t cmd_table_size;
const struct cmd_entry *cmd_find(const char *, char **);
void cmd_log_argv(int, char **, const char *, ...) printflike(3, 4);
void cmd_prepend_argv(int *, char ***, const char *);
void cmd_append_argv(int *, char ***, const char *);
int cmd_pack_argv(int, char **, char *, size_t);
int cmd_unpack_argv(char *, size_t, int, char ***);
char **cmd_copy_argv(int, char **);
void cmd_free_argv(int, char **);
char *cmd_stringify_argv(int, char **);
char *cmd_get_alias(const char *);
const struct cmd_entry *cmd_get_entry(struct cmd *);
struct args *cmd_get_args(struct cmd *);
u_int cmd_get_group(struct cmd *);
void cmd_get_source(struct cmd *, const char **, u_int *);
int cmd_get_parse_flags(struct cmd *);
struct cmd *cmd_parse(struct args_value *, u_int, const char *, u_int, int, char **);
struct cmd *cmd_copy(struct cmd *, int, char **);
void cmd_free(struct cmd *);
char *cmd_print(struct cmd *);
struct cmd_list *cmd_list_new(void);
struct cmd_list *cmd_list_copy(const struct cmd_list *, int, char **);
void cmd_list_append(struct cmd_list *, struct cmd *);
void cmd_list_append_all(struct cmd_list *, struct cmd_list *);
void cmd_list_move(struct cmd_list *, struct cmd_list *);
void cmd_list_free(struct cmd_list *);
void cmd_list_ref(struct cmd_list *);
#define CMD_LIST_PRINT_ESCAPED 0x1
#define CMD_LIST_PRINT_NO_GROUPS 0x2
char *cmd_list_print(const struct cmd_list *, int);
struct cmd *cmd_list_first(struct cmd_list *);
struct cmd *cmd_list_next(struct cmd *);
int cmd_list_all_have(struct cmd_list *, int);
int cmd_list_any_have(struct cmd_list *, int);
char *cmd_template_replace(const char *, const char *, int);

/* cmd_parse.cpp */
struct cmd_parse_result *cmd_parse_from_file(FILE *, struct cmd_parse_input *);
struct cmd_parse_result *cmd_parse_from_string(const char *, struct cmd_parse_input *);
struct cmd_parse_result *cmd_parse_from_buffer(const void *, size_t, struct cmd_parse_input *);
struct cmd_parse_result *cmd_parse_from_arguments(struct args_value *, u_int,
    struct cmd_parse_input *);

/* environ.cpp */
struct environ_entry {
	char *name;
	char *value;
	int flags;
#define ENVIRON_HIDDEN 0x1
};
extern struct environ *global_environ;
struct environ *environ_create(void);
void environ_free(struct environ *);
struct environ_entry *environ_first(struct environ *);
struct environ_entry *environ_next(struct environ *, struct environ_entry *);
void environ_copy(struct environ *, struct environ *);
struct environ_entry *environ_find(struct environ *, const char *);
void environ_set(struct environ *, const char *, int, const char *, ...) printflike(4, 5);
void environ_clear(struct environ *, const char *);
void environ_put(struct environ *, const char *, int);
void environ_unset(struct environ *, const char *);
void environ_update(struct options *, struct environ *, struct environ *);
void environ_push(struct environ *);
void environ_log(struct environ *, const char *, ...) printflike(2, 3);
struct environ *environ_for_session(struct session *, int);

/* Formats are a later stage of the program: until then expansion copies the text. */
#include "guest/linux/multiplexer/format.h"

/* vuzi.cpp */
int shell_is_usable(const char *);
const char *program_version(void);

#endif
