// Options: trees of named values with parents, the table of built-in options and arrays.
#ifndef VUZI_OPTIONS_H
#define VUZI_OPTIONS_H

#include "guest/linux/multiplexer/vuzi.h"

struct cmd_list;
struct args;
struct cmd_find_state;

enum options_table_type {
	OPTIONS_TABLE_STRING,
	OPTIONS_TABLE_NUMBER,
	OPTIONS_TABLE_KEY,
	OPTIONS_TABLE_COLOUR,
	OPTIONS_TABLE_FLAG,
	OPTIONS_TABLE_CHOICE,
	OPTIONS_TABLE_COMMAND
};

#define OPTIONS_TABLE_NONE 0
#define OPTIONS_TABLE_SERVER 0x1
#define OPTIONS_TABLE_SESSION 0x2
#define OPTIONS_TABLE_WINDOW 0x4
#define OPTIONS_TABLE_PANE 0x8

#define OPTIONS_TABLE_IS_ARRAY 0x1
#define OPTIONS_TABLE_IS_HOOK 0x2
#define OPTIONS_TABLE_IS_STYLE 0x4
#define OPTIONS_TABLE_IS_COLOUR 0x8

struct options_table_entry {
	const char *name;
	const char *alternative_name;
	enum options_table_type type;
	int scope;
	int flags;

	u_int minimum;
	u_int maximum;
	const char **choices;

	const char *default_str;
	long long default_num;
	const char **default_arr;

	const char *separator;
	const char *pattern;

	const char *text;
	const char *unit;
};

struct options_name_map {
	const char *from;
	const char *to;
};

union options_value {
	char *string;
	long long number;
	struct style style;
	struct options_array_tree *array;
	struct cmd_list *cmdlist;
};

extern const struct options_table_entry options_table[];
extern const struct options_name_map options_other_names[];

struct options *options_create(struct options *);
void options_free(struct options *);
struct options *options_get_parent(struct options *);
void options_set_parent(struct options *, struct options *);
struct options_entry *options_first(struct options *);
struct options_entry *options_next(struct options_entry *);
struct options_entry *options_empty(struct options *, const struct options_table_entry *);
struct options_entry *options_default(struct options *, const struct options_table_entry *);
char *options_default_to_string(const struct options_table_entry *);
const char *options_name(struct options_entry *);
struct options *options_owner(struct options_entry *);
const struct options_table_entry *options_table_entry(struct options_entry *);
void options_remove(struct options_entry *);
int options_remove_or_default(struct options_entry *, const char *, char **);
void options_array_clear(struct options_entry *);
union options_value *options_array_get(struct options_entry *, const char *);
int options_array_set(struct options_entry *, const char *, const char *, int, char **);
int options_array_assign(struct options_entry *, const char *, char **);
const char *options_array_item_key(struct options_array_item *);
int options_is_array(struct options_entry *);
int options_is_string(struct options_entry *);
char *options_value_to_string(struct options_entry *, union options_value *, int);
char *options_to_string(struct options_entry *, const char *, int);
char *options_parse(const char *, char **);
struct options_entry *options_parse_get(struct options *, const char *, char **, int);
char *options_match(const char *, char **, int *);
struct options_entry *options_match_get(struct options *, const char *, char **, int, int *);
struct cmd_list *options_get_command(struct options *, const char *);
struct options_entry *options_set_string(struct options *, const char *, int, const char *, ...)
    printflike(4, 5);
struct options_entry *options_set_number(struct options *, const char *, long long);
struct options_entry *options_set_command(struct options *, const char *, struct cmd_list *);
const struct options_table_entry *options_table_find(const char *);
int options_find_choice(const struct options_table_entry *, const char *, char **);
int options_from_string(struct options *, const struct options_table_entry *, const char *,
    const char *, int, char **);
struct style *options_string_to_style(struct options *, const char *, struct format_tree *);
void options_push_changes(const char *);
union options_value *options_array_getf(struct options_entry *, const char *, ...)
    printflike(2, 3);
/* Hooks: how often and when an option's hook last ran, and its monitor record. */
void options_hook_fired(struct options_entry *);
u_int options_hook_fire_count(struct options_entry *);
time_t options_hook_fire_time(struct options_entry *);
void *options_hook_target(struct options_entry *);
void options_set_hook_target(struct options_entry *, void *);

#endif
