// Option trees: lookup through parents, typed values, arrays with keys, text conversions.
#include <ctype.h>
#include <fnmatch.h>
#include <strings.h>

#include <map>
#include <string>

#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/hooks.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/window.h"

struct options_array_item {
	struct options_entry *entry;
	char *key;
	union options_value value;
};

/* Numeric keys sort before text keys; numbers by value, text by bytes. */
static int
options_array_key_cmp(const std::string &a, const std::string &b)
{
	const char *errstr;
	int an = !a.empty() && strspn(a.c_str(), "0123456789") == a.size();
	int bn = !b.empty() && strspn(b.c_str(), "0123456789") == b.size();
	u_int av, bv;

	if (an && !bn)
		return -1;
	if (!an && bn)
		return 1;
	if (an && bn) {
		av = (u_int)strtonum(a.c_str(), 0, UINT_MAX, &errstr);
		bv = (u_int)strtonum(b.c_str(), 0, UINT_MAX, &errstr);
		return av < bv ? -1 : (av > bv ? 1 : 0);
	}
	return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
}

struct options_array_less {
	bool operator()(const std::string &a, const std::string &b) const
	{
		return options_array_key_cmp(a, b) < 0;
	}
};

struct options_array_tree {
	std::map<std::string, options_array_item *, options_array_less> items;
};

struct options_entry {
	struct options *owner;
	char *name;
	const struct options_table_entry *tableentry;
	union options_value value;
	int cached;
	struct style style;
	void *hook_target;
	u_int fire_count;
	time_t fire_time;
};

struct options {
	std::map<std::string, options_entry *> tree;
	struct options *parent;
};

struct options *global_options;
struct options *global_s_options;
struct options *global_w_options;

#define OPTIONS_IS_STRING(o)                                                                \
	((o)->tableentry == NULL || (o)->tableentry->type == OPTIONS_TABLE_STRING)
#define OPTIONS_IS_NUMBER(o)                                                                \
	((o)->tableentry != NULL &&                                                           \
	    ((o)->tableentry->type == OPTIONS_TABLE_NUMBER ||                                 \
	        (o)->tableentry->type == OPTIONS_TABLE_KEY ||                                 \
	        (o)->tableentry->type == OPTIONS_TABLE_COLOUR ||                              \
	        (o)->tableentry->type == OPTIONS_TABLE_FLAG ||                                \
	        (o)->tableentry->type == OPTIONS_TABLE_CHOICE))
#define OPTIONS_IS_COMMAND(o)                                                               \
	((o)->tableentry != NULL && (o)->tableentry->type == OPTIONS_TABLE_COMMAND)
#define OPTIONS_IS_ARRAY(o)                                                                 \
	((o)->tableentry != NULL && ((o)->tableentry->flags & OPTIONS_TABLE_IS_ARRAY))

static struct options_entry *options_add(struct options *, const char *);
static void options_remove_inner(struct options_entry *);

void
vuzi_options_init_globals(void)
{
	const struct options_table_entry *oe;

	if (global_options != NULL)
		return;
	global_options = options_create(NULL);
	global_s_options = options_create(NULL);
	global_w_options = options_create(NULL);
	for (oe = options_table; oe->name != NULL; oe++) {
		if (oe->scope & OPTIONS_TABLE_SERVER)
			options_default(global_options, oe);
		if (oe->scope & OPTIONS_TABLE_SESSION)
			options_default(global_s_options, oe);
		if (oe->scope & (OPTIONS_TABLE_WINDOW | OPTIONS_TABLE_PANE))
			options_default(global_w_options, oe);
	}
}

static const char *
options_map_name(const char *name)
{
	const struct options_name_map *map;

	for (map = options_other_names; map->from != NULL; map++) {
		if (strcmp(map->from, name) == 0)
			return map->to;
	}
	return name;
}

static const struct options_table_entry *
options_parent_table_entry(struct options *oo, const char *s)
{
	struct options_entry *o;

	if (oo->parent == NULL)
		fatalx("no parent options for %s", s);
	o = options_get(oo->parent, s);
	if (o == NULL)
		fatalx("%s not in parent options", s);
	return o->tableentry;
}

static void
options_value_free(struct options_entry *o, union options_value *ov)
{
	if (OPTIONS_IS_STRING(o))
		free(ov->string);
	if (OPTIONS_IS_COMMAND(o) && ov->cmdlist != NULL)
		cmd_list_free(ov->cmdlist);
}

char *
options_value_to_string(struct options_entry *o, union options_value *ov, int numeric)
{
	char *s;

	if (OPTIONS_IS_COMMAND(o))
		return cmd_list_print(ov->cmdlist, 0);
	if (OPTIONS_IS_NUMBER(o)) {
		switch (o->tableentry->type) {
		case OPTIONS_TABLE_NUMBER:
			xasprintf(&s, "%lld", ov->number);
			break;
		case OPTIONS_TABLE_KEY:
			s = xstrdup(key_string_lookup_key((key_code)ov->number, 0));
			break;
		case OPTIONS_TABLE_COLOUR:
			s = xstrdup(colour_tostring((int)ov->number));
			break;
		case OPTIONS_TABLE_FLAG:
			if (numeric)
				xasprintf(&s, "%lld", ov->number);
			else
				s = xstrdup(ov->number ? "on" : "off");
			break;
		case OPTIONS_TABLE_CHOICE:
			s = xstrdup(o->tableentry->choices[ov->number]);
			break;
		default:
			fatalx("not a number option type");
		}
		return s;
	}
	if (OPTIONS_IS_STRING(o))
		return xstrdup(ov->string);
	return xstrdup("");
}

struct options *
options_create(struct options *parent)
{
	struct options *oo = new options;

	oo->parent = parent;
	return oo;
}

void
options_free(struct options *oo)
{
	while (!oo->tree.empty())
		options_remove_inner(oo->tree.begin()->second);
	delete oo;
}

struct options *
options_get_parent(struct options *oo)
{
	return oo->parent;
}

void
options_set_parent(struct options *oo, struct options *parent)
{
	oo->parent = parent;
}

struct options_entry *
options_first(struct options *oo)
{
	if (oo->tree.empty())
		return NULL;
	return oo->tree.begin()->second;
}

struct options_entry *
options_next(struct options_entry *o)
{
	auto it = o->owner->tree.upper_bound(o->name);

	if (it == o->owner->tree.end())
		return NULL;
	return it->second;
}

struct options_entry *
options_get_only(struct options *oo, const char *name)
{
	auto it = oo->tree.find(name);

	if (it != oo->tree.end())
		return it->second;
	const char *mapped = options_map_name(name);
	if (mapped != name) {
		it = oo->tree.find(mapped);
		if (it != oo->tree.end())
			return it->second;
	}
	return NULL;
}

struct options_entry *
options_get(struct options *oo, const char *name)
{
	struct options_entry *o;

	o = options_get_only(oo, name);
	while (o == NULL) {
		oo = oo->parent;
		if (oo == NULL)
			break;
		o = options_get_only(oo, name);
	}
	return o;
}

struct options_entry *
options_empty(struct options *oo, const struct options_table_entry *oe)
{
	struct options_entry *o;

	o = options_add(oo, oe->name);
	o->tableentry = oe;

	if (oe->flags & OPTIONS_TABLE_IS_ARRAY)
		o->value.array = new options_array_tree;
	return o;
}

struct options_entry *
options_default(struct options *oo, const struct options_table_entry *oe)
{
	struct options_entry *o;
	union options_value *ov;
	u_int i;
	struct cmd_parse_result *pr;

	o = options_empty(oo, oe);
	ov = &o->value;

	if (oe->flags & OPTIONS_TABLE_IS_ARRAY) {
		if (oe->default_arr == NULL) {
			options_array_assign(o, oe->default_str, NULL);
			return o;
		}
		for (i = 0; oe->default_arr[i] != NULL; i++) {
			char key[16];
			snprintf(key, sizeof key, "%u", i);
			options_array_set(o, key, oe->default_arr[i], 0, NULL);
		}
		return o;
	}

	switch (oe->type) {
	case OPTIONS_TABLE_STRING:
		ov->string = xstrdup(oe->default_str);
		break;
	case OPTIONS_TABLE_COMMAND:
		pr = cmd_parse_from_string(oe->default_str, NULL);
		if (pr->status == CMD_PARSE_SUCCESS)
			ov->cmdlist = pr->cmdlist;
		else
			free(pr->error);
		break;
	default:
		ov->number = oe->default_num;
		break;
	}
	return o;
}

char *
options_default_to_string(const struct options_table_entry *oe)
{
	char *s;

	switch (oe->type) {
	case OPTIONS_TABLE_STRING:
	case OPTIONS_TABLE_COMMAND:
		s = xstrdup(oe->default_str);
		break;
	case OPTIONS_TABLE_NUMBER:
		xasprintf(&s, "%lld", oe->default_num);
		break;
	case OPTIONS_TABLE_KEY:
		s = xstrdup(key_string_lookup_key((key_code)oe->default_num, 0));
		break;
	case OPTIONS_TABLE_COLOUR:
		s = xstrdup(colour_tostring((int)oe->default_num));
		break;
	case OPTIONS_TABLE_FLAG:
		s = xstrdup(oe->default_num ? "on" : "off");
		break;
	case OPTIONS_TABLE_CHOICE:
		s = xstrdup(oe->choices[oe->default_num]);
		break;
	default:
		fatalx("unknown option type");
	}
	return s;
}

static struct options_entry *
options_add(struct options *oo, const char *name)
{
	struct options_entry *o;

	o = options_get_only(oo, name);
	if (o != NULL)
		options_remove_inner(o);

	o = (struct options_entry *)xcalloc(1, sizeof *o);
	o->owner = oo;
	o->name = xstrdup(name);

	oo->tree.emplace(o->name, o);
	return o;
}

static void
options_remove_inner(struct options_entry *o)
{
	struct options *oo = o->owner;

	/* A hook monitor watching for this option goes with it (and stops its timer). */
	if (o->hook_target != NULL) {
		struct hook_monitor *hm = (struct hook_monitor *)o->hook_target;
		o->hook_target = NULL;
		hooks_monitor_free(hm);
	}
	if (OPTIONS_IS_ARRAY(o)) {
		options_array_clear(o);
		delete o->value.array;
	} else
		options_value_free(o, &o->value);
	oo->tree.erase(o->name);
	free(o->name);
	free(o);
}

void
options_remove(struct options_entry *o)
{
	options_remove_inner(o);
}

const char *
options_name(struct options_entry *o)
{
	return o->name;
}

struct options *
options_owner(struct options_entry *o)
{
	return o->owner;
}

const struct options_table_entry *
options_table_entry(struct options_entry *o)
{
	return o->tableentry;
}

/* Normalises an array key: digits become their decimal value; NULL when invalid. */
static int
options_array_key(const char *key, std::string *out)
{
	const char *errstr;
	u_int idx;
	char tmp[16];

	if (key == NULL || *key == '\0')
		return -1;
	if (strspn(key, "0123456789") == strlen(key)) {
		idx = (u_int)strtonum(key, 0, UINT_MAX, &errstr);
		if (errstr != NULL)
			return -1;
		snprintf(tmp, sizeof tmp, "%u", idx);
		*out = tmp;
	} else
		*out = key;
	return 0;
}

static struct options_array_item *
options_array_item(struct options_entry *o, const std::string &key)
{
	auto it = o->value.array->items.find(key);

	if (it == o->value.array->items.end())
		return NULL;
	return it->second;
}

static struct options_array_item *
options_array_new(struct options_entry *o, const std::string &key)
{
	struct options_array_item *a;

	a = (struct options_array_item *)xcalloc(1, sizeof *a);
	a->entry = o;
	a->key = xstrdup(key.c_str());
	o->value.array->items.emplace(key, a);
	return a;
}

static void
options_array_free(struct options_entry *o, struct options_array_item *a)
{
	options_value_free(o, &a->value);
	o->value.array->items.erase(a->key);
	free(a->key);
	free(a);
}

void
options_array_clear(struct options_entry *o)
{
	if (!OPTIONS_IS_ARRAY(o))
		return;
	while (!o->value.array->items.empty())
		options_array_free(o, o->value.array->items.begin()->second);
}

union options_value *
options_array_get(struct options_entry *o, const char *key)
{
	struct options_array_item *a;
	std::string k;

	if (!OPTIONS_IS_ARRAY(o))
		return NULL;
	if (options_array_key(key, &k) != 0)
		return NULL;
	a = options_array_item(o, k);
	if (a == NULL)
		return NULL;
	return &a->value;
}

int
options_array_set(struct options_entry *o, const char *key, const char *value, int append,
    char **cause)
{
	struct options_array_item *a;
	char *new_value;
	struct cmd_parse_result *pr;
	long long number;
	std::string k;

	if (!OPTIONS_IS_ARRAY(o)) {
		if (cause != NULL)
			*cause = xstrdup("not an array");
		return -1;
	}
	if (options_array_key(key, &k) != 0) {
		if (cause != NULL)
			xasprintf(cause, "bad array key: %s", key == NULL ? "" : key);
		return -1;
	}

	if (value == NULL) {
		a = options_array_item(o, k);
		if (a != NULL)
			options_array_free(o, a);
		return 0;
	}

	if (o->tableentry->type == OPTIONS_TABLE_COLOUR) {
		if ((number = colour_fromstring(value)) == -1) {
			if (cause != NULL)
				xasprintf(cause, "bad colour: %s", value);
			return -1;
		}
		a = options_array_item(o, k);
		if (a == NULL)
			a = options_array_new(o, k);
		a->value.number = number;
		return 0;
	}

	if (OPTIONS_IS_COMMAND(o)) {
		pr = cmd_parse_from_string(value, NULL);
		switch (pr->status) {
		case CMD_PARSE_ERROR:
			if (cause != NULL)
				*cause = pr->error;
			else
				free(pr->error);
			return -1;
		case CMD_PARSE_SUCCESS:
			break;
		}

		a = options_array_item(o, k);
		if (a == NULL)
			a = options_array_new(o, k);
		else
			options_value_free(o, &a->value);
		a->value.cmdlist = pr->cmdlist;
		return 0;
	}

	if (OPTIONS_IS_STRING(o)) {
		a = options_array_item(o, k);
		if (a != NULL && append)
			xasprintf(&new_value, "%s%s", a->value.string, value);
		else
			new_value = xstrdup(value);
		if (a == NULL)
			a = options_array_new(o, k);
		else
			options_value_free(o, &a->value);
		a->value.string = new_value;
		return 0;
	}

	if (cause != NULL)
		*cause = xstrdup("wrong array type");
	return -1;
}

int
options_array_assign(struct options_entry *o, const char *s, char **cause)
{
	const char *separator;
	char *copy, *next, *string;
	u_int i;
	char key[16];

	separator = o->tableentry->separator;
	if (separator == NULL)
		separator = " ,";
	if (*separator == '\0') {
		if (*s == '\0')
			return 0;
		for (i = 0; i < UINT_MAX; i++) {
			snprintf(key, sizeof key, "%u", i);
			if (options_array_item(o, key) == NULL)
				break;
		}
		return options_array_set(o, key, s, 0, cause);
	}

	if (*s == '\0')
		return 0;
	copy = string = xstrdup(s);
	while ((next = strsep(&string, separator)) != NULL) {
		if (*next == '\0')
			continue;
		for (i = 0; i < UINT_MAX; i++) {
			snprintf(key, sizeof key, "%u", i);
			if (options_array_item(o, key) == NULL)
				break;
		}
		if (i == UINT_MAX)
			break;
		if (options_array_set(o, key, next, 0, cause) != 0) {
			free(copy);
			return -1;
		}
	}
	free(copy);
	return 0;
}

struct options_array_item *
options_array_first(struct options_entry *o)
{
	if (!OPTIONS_IS_ARRAY(o) || o->value.array->items.empty())
		return NULL;
	return o->value.array->items.begin()->second;
}

struct options_array_item *
options_array_next(struct options_array_item *a)
{
	auto &items = a->entry->value.array->items;
	auto it = items.upper_bound(a->key);

	if (it == items.end())
		return NULL;
	return it->second;
}

u_int
options_array_item_index(struct options_array_item *a)
{
	const char *errstr;

	return (u_int)strtonum(a->key, 0, UINT_MAX, &errstr);
}

const char *
options_array_item_key(struct options_array_item *a)
{
	return a->key;
}

union options_value *
options_array_item_value(struct options_array_item *a)
{
	return &a->value;
}

const char *
options_value_string(union options_value *ov)
{
	return ov->string;
}

long long
options_value_number(union options_value *ov)
{
	return ov->number;
}

int
options_is_array(struct options_entry *o)
{
	return OPTIONS_IS_ARRAY(o);
}

int
options_is_string(struct options_entry *o)
{
	return OPTIONS_IS_STRING(o);
}

char *
options_to_string(struct options_entry *o, const char *key, int numeric)
{
	union options_value *ov;
	char *result = NULL, *last = NULL, *next;

	if (OPTIONS_IS_ARRAY(o)) {
		if (key == NULL) {
			for (auto &it : o->value.array->items) {
				next = options_value_to_string(o, &it.second->value, numeric);
				if (last == NULL)
					result = next;
				else {
					xasprintf(&result, "%s %s", last, next);
					free(last);
					free(next);
				}
				last = result;
			}
			if (result == NULL)
				return xstrdup("");
			return result;
		}
		ov = options_array_get(o, key);
		if (ov == NULL)
			return xstrdup("");
		return options_value_to_string(o, ov, numeric);
	}
	return options_value_to_string(o, &o->value, numeric);
}

char *
options_parse(const char *name, char **key)
{
	char *copy, *cp, *end;
	std::string k;

	if (*name == '\0')
		return NULL;
	copy = xstrdup(name);
	*key = NULL;
	if ((cp = strchr(copy, '[')) == NULL)
		return copy;
	end = strchr(cp + 1, ']');
	if (end == NULL || end[1] != '\0' || end == cp + 1) {
		free(copy);
		return NULL;
	}
	*end = '\0';
	if (options_array_key(cp + 1, &k) != 0) {
		free(copy);
		return NULL;
	}
	*key = xstrdup(k.c_str());
	*cp = '\0';
	return copy;
}

struct options_entry *
options_parse_get(struct options *oo, const char *s, char **key, int only)
{
	struct options_entry *o;
	char *name;

	name = options_parse(s, key);
	if (name == NULL)
		return NULL;
	if (only)
		o = options_get_only(oo, name);
	else
		o = options_get(oo, name);
	free(name);
	return o;
}

char *
options_match(const char *s, char **key, int *ambiguous)
{
	const struct options_table_entry *oe, *found;
	char *parsed;
	const char *name;
	size_t namelen;

	parsed = options_parse(s, key);
	if (parsed == NULL)
		return NULL;
	if (*parsed == '@') {
		*ambiguous = 0;
		return parsed;
	}

	name = options_map_name(parsed);
	namelen = strlen(name);

	found = NULL;
	for (oe = options_table; oe->name != NULL; oe++) {
		if (strcmp(oe->name, name) == 0) {
			found = oe;
			break;
		}
		if (strncmp(oe->name, name, namelen) == 0) {
			if (found != NULL) {
				*ambiguous = 1;
				free(parsed);
				free(*key);
				*key = NULL;
				return NULL;
			}
			found = oe;
		}
	}
	free(parsed);
	if (found == NULL) {
		*ambiguous = 0;
		free(*key);
		*key = NULL;
		return NULL;
	}
	return xstrdup(found->name);
}

struct options_entry *
options_match_get(struct options *oo, const char *s, char **key, int only, int *ambiguous)
{
	char *name;
	struct options_entry *o;

	name = options_match(s, key, ambiguous);
	if (name == NULL)
		return NULL;
	*ambiguous = 0;
	if (only)
		o = options_get_only(oo, name);
	else
		o = options_get(oo, name);
	free(name);
	return o;
}

const char *
options_get_string(struct options *oo, const char *name)
{
	struct options_entry *o;

	o = options_get(oo, name);
	if (o == NULL)
		fatalx("missing option %s", name);
	if (!OPTIONS_IS_STRING(o))
		fatalx("option %s is not a string", name);
	return o->value.string;
}

long long
options_get_number(struct options *oo, const char *name)
{
	struct options_entry *o;

	o = options_get(oo, name);
	if (o == NULL)
		fatalx("missing option %s", name);
	if (!OPTIONS_IS_NUMBER(o))
		fatalx("option %s is not a number", name);
	return o->value.number;
}

struct cmd_list *
options_get_command(struct options *oo, const char *name)
{
	struct options_entry *o;

	o = options_get(oo, name);
	if (o == NULL)
		fatalx("missing option %s", name);
	if (!OPTIONS_IS_COMMAND(o))
		fatalx("option %s is not a command", name);
	return o->value.cmdlist;
}

struct options_entry *
options_set_string(struct options *oo, const char *name, int append, const char *fmt, ...)
{
	struct options_entry *o;
	va_list ap;
	const char *separator = "";
	char *s, *value;

	va_start(ap, fmt);
	xvasprintf(&s, fmt, ap);
	va_end(ap);

	o = options_get_only(oo, name);
	if (o != NULL && append && OPTIONS_IS_STRING(o)) {
		if (*name != '@') {
			separator = o->tableentry->separator;
			if (separator == NULL)
				separator = "";
		}
		xasprintf(&value, "%s%s%s", o->value.string, separator, s);
		free(s);
	} else
		value = s;
	if (o == NULL && *name == '@')
		o = options_add(oo, name);
	else if (o == NULL) {
		o = options_default(oo, options_parent_table_entry(oo, name));
		if (o == NULL) {
			free(value);
			return NULL;
		}
	}

	if (!OPTIONS_IS_STRING(o))
		fatalx("option %s is not a string", name);
	free(o->value.string);
	o->value.string = value;
	o->cached = 0;
	return o;
}

struct options_entry *
options_set_number(struct options *oo, const char *name, long long value)
{
	struct options_entry *o;

	if (*name == '@')
		fatalx("user option %s must be a string", name);

	o = options_get_only(oo, name);
	if (o == NULL) {
		o = options_default(oo, options_parent_table_entry(oo, name));
		if (o == NULL)
			return NULL;
	}

	if (!OPTIONS_IS_NUMBER(o))
		fatalx("option %s is not a number", name);
	o->value.number = value;
	return o;
}

struct options_entry *
options_set_command(struct options *oo, const char *name, struct cmd_list *value)
{
	struct options_entry *o;

	if (*name == '@')
		fatalx("user option %s must be a string", name);

	o = options_get_only(oo, name);
	if (o == NULL) {
		o = options_default(oo, options_parent_table_entry(oo, name));
		if (o == NULL)
			return NULL;
	}

	if (!OPTIONS_IS_COMMAND(o))
		fatalx("option %s is not a command", name);
	if (o->value.cmdlist != NULL)
		cmd_list_free(o->value.cmdlist);
	o->value.cmdlist = value;
	return o;
}

int
options_remove_or_default(struct options_entry *o, const char *key, char **cause)
{
	struct options *oo = o->owner;

	if (key == NULL) {
		if (o->tableentry != NULL &&
		    (oo == global_options || oo == global_s_options || oo == global_w_options))
			options_default(oo, o->tableentry);
		else
			options_remove(o);
	} else if (options_array_set(o, key, NULL, 0, cause) != 0)
		return -1;
	return 0;
}

const struct options_table_entry *
options_table_find(const char *name)
{
	const struct options_table_entry *oe;

	for (oe = options_table; oe->name != NULL; oe++) {
		if (strcmp(oe->name, name) == 0)
			return oe;
	}
	return NULL;
}

int
options_find_choice(const struct options_table_entry *oe, const char *value, char **cause)
{
	const char **cp;
	int n = 0, choice = -1;

	for (cp = oe->choices; *cp != NULL; cp++) {
		if (strcmp(*cp, value) == 0)
			choice = n;
		n++;
	}
	if (choice == -1) {
		xasprintf(cause, "unknown value: %s", value);
		return -1;
	}
	return choice;
}

static int
options_from_string_check(const struct options_table_entry *oe, const char *value, char **cause)
{
	struct style sy;

	if (oe == NULL)
		return 0;
	if (strcmp(oe->name, "default-shell") == 0 && !shell_is_usable(value)) {
		xasprintf(cause, "not a suitable shell: %s", value);
		return -1;
	}
	if (oe->pattern != NULL && fnmatch(oe->pattern, value, 0) != 0) {
		xasprintf(cause, "value is invalid: %s", value);
		return -1;
	}
	if ((oe->flags & OPTIONS_TABLE_IS_STYLE) && strstr(value, "#{") == NULL &&
	    style_parse(&sy, &grid_default_cell, value) != 0) {
		xasprintf(cause, "invalid style: %s", value);
		return -1;
	}
	if ((oe->flags & OPTIONS_TABLE_IS_COLOUR) && strstr(value, "#{") == NULL &&
	    style_parse_colour(&sy, &grid_default_cell, value) != 0) {
		xasprintf(cause, "invalid colour: %s", value);
		return -1;
	}
	return 0;
}

static int
options_from_string_flag(struct options *oo, const char *name, const char *value, char **cause)
{
	int flag;

	if (value == NULL || *value == '\0')
		flag = !options_get_number(oo, name);
	else if (strcmp(value, "1") == 0 || strcasecmp(value, "on") == 0 ||
	    strcasecmp(value, "yes") == 0)
		flag = 1;
	else if (strcmp(value, "0") == 0 || strcasecmp(value, "off") == 0 ||
	    strcasecmp(value, "no") == 0)
		flag = 0;
	else {
		xasprintf(cause, "bad value: %s", value);
		return -1;
	}
	options_set_number(oo, name, flag);
	return 0;
}

static int
options_from_string_choice(const struct options_table_entry *oe, struct options *oo,
    const char *name, const char *value, char **cause)
{
	long long choice = -1;

	if (value == NULL) {
		choice = options_get_number(oo, name);
		if (choice < 2)
			choice = !choice;
	} else {
		choice = options_find_choice(oe, value, cause);
		if (choice < 0)
			return -1;
	}
	options_set_number(oo, name, choice);
	return 0;
}

int
options_from_string(struct options *oo, const struct options_table_entry *oe, const char *name,
    const char *value, int append, char **cause)
{
	enum options_table_type type;
	long long number;
	const char *errstr, *new_value;
	char *old;
	key_code key;
	struct cmd_parse_result *pr;

	if (oe != NULL) {
		if (value == NULL && oe->type != OPTIONS_TABLE_FLAG &&
		    oe->type != OPTIONS_TABLE_CHOICE) {
			xasprintf(cause, "empty value");
			return -1;
		}
		type = oe->type;
	} else {
		if (*name != '@') {
			xasprintf(cause, "bad option name");
			return -1;
		}
		if (value == NULL) {
			xasprintf(cause, "empty value");
			return -1;
		}
		type = OPTIONS_TABLE_STRING;
	}

	switch (type) {
	case OPTIONS_TABLE_STRING: {
		struct options_entry *cur = options_get(oo, name);
		old = (cur != NULL && OPTIONS_IS_STRING(cur)) ? xstrdup(cur->value.string) : NULL;
		options_set_string(oo, name, append, "%s", value);

		new_value = options_get_string(oo, name);
		if (options_from_string_check(oe, new_value, cause) != 0) {
			if (old != NULL)
				options_set_string(oo, name, 0, "%s", old);
			free(old);
			return -1;
		}
		free(old);
		return 0;
	}
	case OPTIONS_TABLE_NUMBER:
		number = strtonum(value, oe->minimum, oe->maximum, &errstr);
		if (errstr != NULL) {
			xasprintf(cause, "value is %s: %s", errstr, value);
			return -1;
		}
		options_set_number(oo, name, number);
		return 0;
	case OPTIONS_TABLE_KEY:
		key = key_string_lookup_string(value);
		if (key == KEYC_UNKNOWN) {
			xasprintf(cause, "bad key: %s", value);
			return -1;
		}
		options_set_number(oo, name, (long long)key);
		return 0;
	case OPTIONS_TABLE_COLOUR:
		if ((number = colour_fromstring(value)) == -1) {
			xasprintf(cause, "bad colour: %s", value);
			return -1;
		}
		options_set_number(oo, name, number);
		return 0;
	case OPTIONS_TABLE_FLAG:
		return options_from_string_flag(oo, name, value, cause);
	case OPTIONS_TABLE_CHOICE:
		return options_from_string_choice(oe, oo, name, value, cause);
	case OPTIONS_TABLE_COMMAND:
		pr = cmd_parse_from_string(value, NULL);
		switch (pr->status) {
		case CMD_PARSE_ERROR:
			*cause = pr->error;
			return -1;
		case CMD_PARSE_SUCCESS:
			options_set_command(oo, name, pr->cmdlist);
			break;
		}
		return 0;
	}
	return -1;
}

struct style *
options_string_to_style(struct options *oo, const char *name, struct format_tree *ft)
{
	struct options_entry *o;
	const char *s;
	char *expanded;

	o = options_get(oo, name);
	if (o == NULL || !OPTIONS_IS_STRING(o))
		return NULL;

	if (o->cached)
		return &o->style;
	s = o->value.string;
	log_debug("%s: %s is '%s'", __func__, name, s);

	style_set(&o->style, &grid_default_cell);
	o->cached = (strstr(s, "#{") == NULL);

	if (ft != NULL && !o->cached) {
		expanded = format_expand(ft, s);
		if (style_parse(&o->style, &grid_default_cell, expanded) != 0) {
			free(expanded);
			return NULL;
		}
		free(expanded);
	} else {
		int failed;
		if (o->tableentry != NULL && (o->tableentry->flags & OPTIONS_TABLE_IS_COLOUR))
			failed = style_parse_colour(&o->style, &grid_default_cell, s);
		else
			failed = style_parse(&o->style, &grid_default_cell, s);
		if (failed != 0)
			return NULL;
	}
	return &o->style;
}

void
options_push_changes(const char *name)
{
	log_debug("%s: %s", __func__, name);

	/* Clients, sessions, windows and panes take up their changes once they exist. */
	if (strcmp(name, "codepoint-widths") == 0)
		utf8_rebuild_width_cache();
	if (strcmp(name, "monitor-silence") == 0)
		alerts_reset_all();
	if (strcmp(name, "input-buffer-size") == 0)
		input_set_buffer_size((size_t)options_get_number(global_options, name));
}

union options_value *
options_array_getf(struct options_entry *o, const char *fmt, ...)
{
	va_list ap;
	char *key;
	union options_value *ov;

	va_start(ap, fmt);
	xvasprintf(&key, fmt, ap);
	va_end(ap);
	ov = options_array_get(o, key);
	free(key);
	return ov;
}

void
options_hook_fired(struct options_entry *o)
{
	struct timeval tv;

	o->fire_count++;
	gettimeofday(&tv, NULL);
	o->fire_time = tv.tv_sec;
}

u_int
options_hook_fire_count(struct options_entry *o)
{
	return o->fire_count;
}

time_t
options_hook_fire_time(struct options_entry *o)
{
	return o->fire_time;
}

void *
options_hook_target(struct options_entry *o)
{
	return o->hook_target;
}

void
options_set_hook_target(struct options_entry *o, void *target)
{
	o->hook_target = target;
}
