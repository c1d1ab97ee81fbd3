// Hyperlink tables: cells keep a small number, the table maps it to the URI and ids.
#include <map>
#include <string>
#include <utility>

#include "guest/linux/multiplexer/vuzi.h"

struct hyperlink_entry {
	u_int inner;
	std::string internal_id;
	std::string external_id;
	std::string uri;
};

struct hyperlink_table {
	u_int next_inner = 1;
	std::map<u_int, hyperlink_entry> by_inner;
	std::map<std::pair<std::string, std::string>, u_int> by_uri;
	u_int references = 1;
};

static unsigned long long hyperlinks_next_external_id = 1;

struct hyperlink_table *
hyperlink_table_create(void)
{
	return new hyperlink_table;
}

static std::string
hyperlink_visible(const char *text)
{
	char *out;

	utf8_make_visible_alloc(&out, text, VIS_OCTAL | VIS_CSTYLE);
	std::string result(out);
	free(out);
	return result;
}

static void
hyperlink_table_remove_entry(struct hyperlink_table *hl, u_int inner)
{
	auto found = hl->by_inner.find(inner);

	if (found == hl->by_inner.end())
		return;
	if (!found->second.internal_id.empty())
		hl->by_uri.erase({ found->second.internal_id, found->second.uri });
	hl->by_inner.erase(found);
}

u_int
hyperlink_table_add(struct hyperlink_table *hl, const char *uri_in, const char *id_in)
{
	std::string uri, id;
	char external[32];
	u_int inner;

	uri = hyperlink_visible(uri_in);
	if (uri.size() > MAX_HYPERLINK_URI)
		return 0;
	id = hyperlink_visible(id_in != NULL ? id_in : "");

	if (!id.empty()) {
		auto found = hl->by_uri.find({ id, uri });
		if (found != hl->by_uri.end())
			return found->second;
	}

	/*
	 * Every anonymous link is a new entry, so a program printing links in a loop would
	 * grow the table for as long as the pane lives: past the cap the oldest link is
	 * dropped and its cells simply show no link any more.
	 */
	while (hl->by_inner.size() >= HYPERLINK_TABLE_MAX)
		hyperlink_table_remove_entry(hl, hl->by_inner.begin()->first);

	snprintf(external, sizeof external, "vuzi%llX", hyperlinks_next_external_id++);
	inner = hl->next_inner++;
	hl->by_inner.emplace(inner, hyperlink_entry{ inner, id, external, uri });
	if (!id.empty())
		hl->by_uri.emplace(std::make_pair(id, uri), inner);
	return inner;
}

int
hyperlink_table_find(struct hyperlink_table *hl, u_int inner, const char **uri_out,
    const char **internal_id_out, const char **external_id_out)
{
	auto found = hl->by_inner.find(inner);

	if (found == hl->by_inner.end())
		return 0;
	*uri_out = found->second.uri.c_str();
	if (internal_id_out != NULL)
		*internal_id_out = found->second.internal_id.c_str();
	if (external_id_out != NULL)
		*external_id_out = found->second.external_id.c_str();
	return 1;
}

struct hyperlink_table *
hyperlink_table_share(struct hyperlink_table *hl)
{
	hl->references++;
	return hl;
}

void
hyperlink_table_release(struct hyperlink_table *hl)
{
	if (--hl->references == 0)
		delete hl;
}

void
hyperlink_table_clear(struct hyperlink_table *hl)
{
	hl->by_inner.clear();
	hl->by_uri.clear();
}

u_int
hyperlink_table_size(struct hyperlink_table *hl)
{
	return (u_int)hl->by_inner.size();
}
