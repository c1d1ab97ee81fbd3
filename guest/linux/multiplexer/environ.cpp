// Environments: the server's global variables, each session's, and what children receive.
#include <fnmatch.h>
#include <unistd.h>

#include <map>
#include <string>

#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/options.h"

struct environ {
	std::map<std::string, environ_entry *> entries;
};

struct environ *global_environ;

/* Where the server listens and its process id; set by the process entry. */
const char *environ_socket_path = "";
long environ_server_pid;

struct environ *
environ_create(void)
{
	return new struct environ;
}

void
environ_free(struct environ *env)
{
	for (auto &it : env->entries) {
		free(it.second->name);
		free(it.second->value);
		free(it.second);
	}
	delete env;
}

struct environ_entry *
environ_first(struct environ *env)
{
	if (env->entries.empty())
		return NULL;
	return env->entries.begin()->second;
}

struct environ_entry *
environ_next(struct environ *env, struct environ_entry *envent)
{
	auto it = env->entries.upper_bound(envent->name);

	if (it == env->entries.end())
		return NULL;
	return it->second;
}

void
environ_copy(struct environ *srcenv, struct environ *dstenv)
{
	for (auto &it : srcenv->entries) {
		struct environ_entry *envent = it.second;
		if (envent->value == NULL)
			environ_clear(dstenv, envent->name);
		else
			environ_set(dstenv, envent->name, envent->flags, "%s", envent->value);
	}
}

struct environ_entry *
environ_find(struct environ *env, const char *name)
{
	auto it = env->entries.find(name);

	if (it == env->entries.end())
		return NULL;
	return it->second;
}

void
environ_set(struct environ *env, const char *name, int flags, const char *fmt, ...)
{
	struct environ_entry *envent;
	va_list ap;

	va_start(ap, fmt);
	if ((envent = environ_find(env, name)) != NULL) {
		envent->flags = flags;
		free(envent->value);
		xvasprintf(&envent->value, fmt, ap);
	} else {
		envent = (struct environ_entry *)xmalloc(sizeof *envent);
		envent->name = xstrdup(name);
		envent->flags = flags;
		xvasprintf(&envent->value, fmt, ap);
		env->entries.emplace(envent->name, envent);
	}
	va_end(ap);
}

void
environ_clear(struct environ *env, const char *name)
{
	struct environ_entry *envent;

	if ((envent = environ_find(env, name)) != NULL) {
		free(envent->value);
		envent->value = NULL;
	} else {
		envent = (struct environ_entry *)xmalloc(sizeof *envent);
		envent->name = xstrdup(name);
		envent->flags = 0;
		envent->value = NULL;
		env->entries.emplace(envent->name, envent);
	}
}

void
environ_put(struct environ *env, const char *var, int flags)
{
	char *name, *value;

	value = (char *)strchr(var, '=');
	if (value == NULL)
		return;
	value++;

	name = xstrdup(var);
	name[strcspn(name, "=")] = '\0';

	environ_set(env, name, flags, "%s", value);
	free(name);
}

void
environ_unset(struct environ *env, const char *name)
{
	struct environ_entry *envent;

	if ((envent = environ_find(env, name)) == NULL)
		return;
	env->entries.erase(envent->name);
	free(envent->name);
	free(envent->value);
	free(envent);
}

void
environ_update(struct options *oo, struct environ *src, struct environ *dst)
{
	struct options_entry *o;
	struct options_array_item *a;
	union options_value *ov;
	int found;

	o = options_get(oo, "update-environment");
	if (o == NULL)
		return;
	a = options_array_first(o);
	while (a != NULL) {
		ov = options_array_item_value(a);
		found = 0;
		for (auto &it : src->entries) {
			struct environ_entry *envent = it.second;
			if (fnmatch(ov->string, envent->name, 0) == 0) {
				environ_set(dst, envent->name, 0, "%s",
				    envent->value != NULL ? envent->value : "");
				found = 1;
			}
		}
		if (!found)
			environ_clear(dst, ov->string);
		a = options_array_next(a);
	}
}

void
environ_push(struct environ *env)
{
	clearenv();
	for (auto &it : env->entries) {
		struct environ_entry *envent = it.second;
		if (envent->value != NULL && *envent->name != '\0' &&
		    (~envent->flags & ENVIRON_HIDDEN))
			setenv(envent->name, envent->value, 1);
	}
}

void
environ_log(struct environ *env, const char *fmt, ...)
{
	va_list ap;
	char *prefix;

	va_start(ap, fmt);
	xvasprintf(&prefix, fmt, ap);
	va_end(ap);

	for (auto &it : env->entries) {
		struct environ_entry *envent = it.second;
		if (envent->value != NULL && *envent->name != '\0')
			log_debug("%s%s=%s", prefix, envent->name, envent->value);
	}
	free(prefix);
}

struct environ *
environ_for_session(struct session *s, int no_TERM)
{
	struct environ *env;
	const char *value;
	int idx;

	env = environ_create();
	if (global_environ != NULL)
		environ_copy(global_environ, env);
	/* Sessions arrive with the session Parts; their environment is copied over this. */
	(void)s;

	if (!no_TERM) {
		value = options_get_string(global_options, "default-terminal");
		environ_set(env, "TERM", 0, "%s", value);
		environ_set(env, "TERM_PROGRAM", 0, "%s", "vuzi");
		environ_set(env, "TERM_PROGRAM_VERSION", 0, "%s", program_version());
		environ_set(env, "COLORTERM", 0, "truecolor");
	}

	idx = -1;
	environ_set(env, "VUZI", 0, "%s,%ld,%d", environ_socket_path, environ_server_pid, idx);

	return env;
}
