// Events with their listeners, and paste buffers with the events they fire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScreenHarness.h"
#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/paste.h"

namespace {

std::vector<std::string> heard;

void
hear(const char *name, struct event_payload *payload, void *data)
{
	const char *buffer = event_payload_get_string(payload, "paste_buffer");
	heard.push_back(std::string((const char *)data) + ":" + name +
	    (buffer != nullptr ? std::string(" ") + buffer : ""));
}

struct event_listener *added;
struct event_listener *self;

void
addAnother(const char *, struct event_payload *, void *)
{
	heard.push_back("adder");
	if (added == nullptr)
		added = events_add_listener("e", hear, (void *)"late");
}

void
removeSelf(const char *, struct event_payload *, void *)
{
	heard.push_back("remover");
	events_remove_listener(self);
}

void
clearPasteBuffers()
{
	struct paste_buffer *pb;
	while ((pb = paste_walk(nullptr)) != nullptr)
		paste_free(pb);
}

} // namespace

TEST(Events, DeliveryOrderAndChangesDuringDelivery)
{
	vuzi_test_setup();
	heard.clear();
	struct event_listener *a = events_add_listener("e", addAnother, nullptr);
	self = events_add_listener("e", removeSelf, nullptr);
	struct event_listener *b = events_add_listener("e", hear, (void *)"b");
	struct event_listener *other = events_add_listener("f", hear, (void *)"f");

	events_fire("e", event_payload_create());
	EXPECT_EQ(heard, (std::vector<std::string>{ "adder", "remover", "b:e" }));

	heard.clear();
	events_fire("e", event_payload_create());
	EXPECT_EQ(heard, (std::vector<std::string>{ "adder", "b:e", "late:e" }));

	events_remove_listener(a);
	events_remove_listener(b);
	events_remove_listener(other);
	events_remove_listener(added);
	added = nullptr;
}

TEST(Events, PayloadItems)
{
	static int freed;
	struct event_payload *payload = event_payload_create();
	event_payload_set_string(payload, "s", "%d-%s", 1, "x");
	event_payload_set_int(payload, "i", -4);
	event_payload_set_uint(payload, "u", 7);
	event_payload_set_number(payload, "n", 1LL << 40);
	event_payload_set_pointer(payload, "_p", &freed, [](void *p) { (*(int *)p)++; }, nullptr);
	event_payload_set_pointer(payload, "_p", &freed, [](void *p) { (*(int *)p)++; }, nullptr);
	EXPECT_EQ(freed, 1); /* the first value was released when replaced */

	EXPECT_STREQ(event_payload_get_string(payload, "s"), "1-x");
	EXPECT_EQ(event_payload_get_string(payload, "i"), nullptr);
	int i = 0;
	EXPECT_EQ(event_payload_get_int(payload, "i", &i), 0);
	EXPECT_EQ(i, -4);
	u_int u = 0;
	EXPECT_EQ(event_payload_get_uint(payload, "i", &u), -1);
	EXPECT_EQ(event_payload_get_number(payload, "n"), 1LL << 40);
	char *text = event_payload_get_text(payload, "u");
	EXPECT_STREQ(text, "7");
	free(text);

	std::string names;
	for (auto *item = event_payload_first(payload); item != nullptr; item = event_payload_next(item))
		names += std::string(event_payload_item_name(item)) + " ";
	EXPECT_EQ(names, "_p i n s u ");
	event_payload_free(payload);
	EXPECT_EQ(freed, 2);
}

TEST(PasteBuffers, AutomaticBuffersAreTrimmed)
{
	vuzi_test_setup();
	clearPasteBuffers();
	options_set_number(global_options, "buffer-limit", 2);
	heard.clear();
	struct event_listener *changed = events_add_listener("paste-buffer-changed", hear, (void *)"c");
	struct event_listener *deleted = events_add_listener("paste-buffer-deleted", hear, (void *)"d");

	char *cause = nullptr;
	ASSERT_EQ(paste_set(xstrdup("named"), 5, "mine", &cause), 0);
	paste_add(nullptr, xstrdup("one"), 3);
	std::string first = paste_buffer_name(paste_get_top(nullptr));
	paste_add(nullptr, xstrdup("two"), 3);
	paste_add(nullptr, xstrdup("three"), 5);
	EXPECT_EQ(paste_get_name(first.c_str()), nullptr);
	EXPECT_NE(paste_get_name("mine"), nullptr);
	ASSERT_EQ(heard.size(), 5u);
	EXPECT_EQ(heard[3], "d:paste-buffer-deleted " + first);

	/* Names keep counting; renaming makes a buffer named and takes it off the top. */
	std::string top = paste_buffer_name(paste_get_top(nullptr));
	EXPECT_NE(top, first);
	ASSERT_EQ(paste_rename(top.c_str(), "renamed", &cause), 0);
	EXPECT_NE(std::string(paste_buffer_name(paste_get_top(nullptr))), "renamed");
	heard.clear();
	EXPECT_EQ(paste_rename("renamed", "renamed", &cause), 0);
	EXPECT_TRUE(heard.empty());

	EXPECT_EQ(paste_rename("nosuch", "x", &cause), -1);
	EXPECT_STREQ(cause, "no buffer nosuch");
	free(cause);
	EXPECT_EQ(paste_rename("renamed", "", &cause), -1);
	EXPECT_STREQ(cause, "new name is empty");
	free(cause);
	char *data = xstrdup("x");
	EXPECT_EQ(paste_set(data, 1, "bad\xff", &cause), -1);
	EXPECT_STREQ(cause, "invalid buffer name: bad\xff");
	free(cause);
	free(data);

	std::string long300(300, 'a');
	ASSERT_EQ(paste_set(xstrdup(long300.c_str()), 300, "long", &cause), 0);
	char *sample = paste_make_sample(paste_get_name("long"));
	EXPECT_EQ(std::string(sample), std::string(200, 'a') + "...");
	free(sample);

	events_remove_listener(changed);
	events_remove_listener(deleted);
	options_set_number(global_options, "buffer-limit", 50);
	clearPasteBuffers();
}

TEST(PasteBuffers, ClipboardQueryAnswersFromTheNewestBuffer)
{
	vuzi_test_setup();
	clearPasteBuffers();
	options_set_number(global_options, "set-clipboard", 2);
	static std::vector<std::string> replies;
	replies.clear();
	VuziPane pane(20, 2, 0);
	input_set_reply_observer(pane.parser(),
	    [](struct input_parser *, const char *r) { replies.push_back(r); });

	pane.feed("\033]52;c;?\007");
	EXPECT_TRUE(replies.empty());
	paste_add(nullptr, xstrdup("hello"), 5);
	pane.feed("\033]52;c;?\007");
	pane.feed("\033]52;;?\033\\");
	ASSERT_EQ(replies.size(), 2u);
	EXPECT_EQ(replies[0], "\033]52;c;aGVsbG8=\007");
	EXPECT_EQ(replies[1], "\033]52;;aGVsbG8=\033\\");

	options_set_number(global_options, "set-clipboard", 1);
	pane.feed("\033]52;c;?\007");
	EXPECT_EQ(replies.size(), 2u);
	clearPasteBuffers();
}
