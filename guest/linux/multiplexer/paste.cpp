// Paste buffers, by name and by age; automatic ones are trimmed to the buffer-limit option.
#include <time.h>

#include <map>
#include <string>

#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/paste.h"
#include "guest/linux/multiplexer/vuzi_main.h"

struct paste_buffer {
	char *data;
	size_t size;
	char *name;
	time_t created;
	int automatic;
	u_int order;
};

static u_int paste_next_index;
static u_int paste_next_order;
static u_int paste_num_automatic;
static std::map<std::string, paste_buffer *> paste_by_name;
static std::map<u_int, paste_buffer *, std::greater<u_int>> paste_by_time; /* newest first */

static void
paste_fire(const char *event, const char *name)
{
	struct event_payload *payload = event_payload_create();

	event_payload_set_string(payload, "paste_buffer", "%s", name);
	events_fire(event, payload);
}

const char *
paste_buffer_name(struct paste_buffer *pb)
{
	return pb->name;
}

u_int
paste_buffer_order(struct paste_buffer *pb)
{
	return pb->order;
}

time_t
paste_buffer_created(struct paste_buffer *pb)
{
	return pb->created;
}

const char *
paste_buffer_data(struct paste_buffer *pb, size_t *size)
{
	if (size != NULL)
		*size = pb->size;
	return pb->data;
}

struct paste_buffer *
paste_walk(struct paste_buffer *pb)
{
	if (pb == NULL) {
		if (paste_by_time.empty())
			return NULL;
		return paste_by_time.begin()->second;
	}
	auto it = paste_by_time.upper_bound(pb->order);
	if (it == paste_by_time.end())
		return NULL;
	return it->second;
}

int
paste_is_empty(void)
{
	return paste_by_time.empty();
}

struct paste_buffer *
paste_get_top(char **name)
{
	for (auto &it : paste_by_time) {
		if (it.second->automatic) {
			if (name != NULL)
				*name = xstrdup(it.second->name);
			return it.second;
		}
	}
	return NULL;
}

struct paste_buffer *
paste_get_name(const char *name)
{
	if (name == NULL || *name == '\0')
		return NULL;
	auto it = paste_by_name.find(name);
	if (it == paste_by_name.end())
		return NULL;
	return it->second;
}

void
paste_free(struct paste_buffer *pb)
{
	paste_fire("paste-buffer-deleted", pb->name);

	paste_by_name.erase(pb->name);
	paste_by_time.erase(pb->order);
	if (pb->automatic)
		paste_num_automatic--;

	free(pb->data);
	free(pb->name);
	free(pb);
}

void
paste_add(const char *prefix, char *data, size_t size)
{
	struct paste_buffer *pb;
	u_int limit;
	char *name;

	if (size == 0) {
		free(data);
		return;
	}
	if (prefix == NULL)
		prefix = "buffer";

	limit = (u_int)options_get_number(global_options, "buffer-limit");
	for (auto it = paste_by_time.rbegin(); it != paste_by_time.rend();) {
		if (paste_num_automatic < limit)
			break;
		pb = it->second;
		++it;
		if (pb->automatic) {
			/* Freeing erases from the map: restart from the oldest. */
			paste_free(pb);
			it = paste_by_time.rbegin();
		}
	}

	pb = (struct paste_buffer *)xmalloc(sizeof *pb);
	pb->name = NULL;
	do {
		free(pb->name);
		xasprintf(&name, "%s%u", prefix, paste_next_index);
		pb->name = name;
		paste_next_index++;
	} while (paste_get_name(pb->name) != NULL);

	pb->data = data;
	pb->size = size;

	pb->automatic = 1;
	paste_num_automatic++;

	pb->created = time(NULL);

	pb->order = paste_next_order++;
	paste_by_name.emplace(pb->name, pb);
	paste_by_time.emplace(pb->order, pb);

	paste_fire("paste-buffer-changed", pb->name);
}

int
paste_rename(const char *oldname, const char *newname, char **cause)
{
	struct paste_buffer *pb, *pb_new;
	char *clean, *old;

	if (cause != NULL)
		*cause = NULL;

	if (oldname == NULL || *oldname == '\0') {
		if (cause != NULL)
			*cause = xstrdup("no buffer");
		return -1;
	}
	if (newname == NULL || *newname == '\0') {
		if (cause != NULL)
			*cause = xstrdup("new name is empty");
		return -1;
	}
	if ((clean = name_clean(newname, 0)) == NULL) {
		if (cause != NULL)
			xasprintf(cause, "invalid buffer name: %s", newname);
		return -1;
	}

	pb = paste_get_name(oldname);
	if (pb == NULL) {
		if (cause != NULL)
			xasprintf(cause, "no buffer %s", oldname);
		free(clean);
		return -1;
	}

	pb_new = paste_get_name(clean);
	if (pb_new == pb) {
		free(clean);
		return 0;
	}
	if (pb_new != NULL)
		paste_free(pb_new);

	paste_by_name.erase(pb->name);

	old = pb->name;
	pb->name = clean;

	if (pb->automatic)
		paste_num_automatic--;
	pb->automatic = 0;

	paste_by_name.emplace(pb->name, pb);

	paste_fire("paste-buffer-deleted", old);
	paste_fire("paste-buffer-changed", pb->name);
	free(old);
	return 0;
}

int
paste_set(char *data, size_t size, const char *name, char **cause)
{
	struct paste_buffer *pb, *old;
	char *clean;

	if (cause != NULL)
		*cause = NULL;

	if (size == 0) {
		free(data);
		return 0;
	}
	if (name == NULL) {
		paste_add(NULL, data, size);
		return 0;
	}

	if (*name == '\0') {
		if (cause != NULL)
			*cause = xstrdup("empty buffer name");
		return -1;
	}
	if ((clean = name_clean(name, 0)) == NULL) {
		if (cause != NULL)
			xasprintf(cause, "invalid buffer name: %s", name);
		return -1;
	}

	pb = (struct paste_buffer *)xmalloc(sizeof *pb);
	pb->name = clean;
	pb->data = data;
	pb->size = size;
	pb->automatic = 0;
	pb->order = paste_next_order++;
	pb->created = time(NULL);

	if ((old = paste_get_name(pb->name)) != NULL)
		paste_free(old);

	paste_by_name.emplace(pb->name, pb);
	paste_by_time.emplace(pb->order, pb);

	paste_fire("paste-buffer-changed", pb->name);
	return 0;
}

void
paste_replace(struct paste_buffer *pb, char *data, size_t size)
{
	free(pb->data);
	pb->data = data;
	pb->size = size;

	paste_fire("paste-buffer-changed", pb->name);
}

char *
paste_make_sample(struct paste_buffer *pb)
{
	char *buf;
	size_t len, used;
	const int flags = VIS_OCTAL | VIS_CSTYLE | VIS_TAB | VIS_NL;
	const size_t width = 200;

	len = pb->size;
	if (len > width)
		len = width;
	buf = (char *)xreallocarray(NULL, len, 4 + 4);

	used = (size_t)utf8_make_visible(buf, pb->data, len, flags);
	if (pb->size > width || used > width)
		strlcpy(buf + width, "...", 4);
	return buf;
}
