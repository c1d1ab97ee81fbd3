// Framed messages between client and server over a socket pair, descriptors included.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/imsg.h"
#include "guest/linux/multiplexer/proc.h"

namespace {

struct SocketPair {
	int fd[2];
	SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
	~SocketPair()
	{
		for (int f : fd) {
			if (f != -1)
				close(f);
		}
	}
};

struct Received {
	uint32_t type;
	std::string data;
	int fd;
};

std::vector<Received>
readAll(struct imsgbuf *ib)
{
	std::vector<Received> out;
	struct imsg imsg;
	EXPECT_EQ(imsgbuf_read(ib), 1);
	while (imsg_get(ib, &imsg) == 1) {
		Received r;
		r.type = imsg.hdr.type;
		size_t len = imsg.hdr.len - IMSG_HEADER_SIZE;
		if (imsg.data != nullptr)
			r.data.assign((const char *)imsg.data, len);
		r.fd = imsg_get_fd(&imsg);
		imsg_free(&imsg);
		out.push_back(r);
	}
	return out;
}

} // namespace

TEST(MessageFraming, PayloadLimitIsTheMaximumSizeLessTheHeader)
{
	SocketPair sp;
	struct imsgbuf ib;
	ASSERT_EQ(imsgbuf_init(&ib, sp.fd[0]), 0);
	std::string fits(16368, 'x'), tooBig(16369, 'x');
	EXPECT_EQ(imsg_compose(&ib, 1, PROTOCOL_VERSION, 0, -1, fits.data(), fits.size()), 1);
	errno = 0;
	EXPECT_EQ(imsg_compose(&ib, 1, PROTOCOL_VERSION, 0, -1, tooBig.data(), tooBig.size()), -1);
	EXPECT_EQ(errno, ERANGE);
	EXPECT_EQ(imsgbuf_queuelen(&ib), 1u);
	imsgbuf_clear(&ib);
}

TEST(MessageFraming, DescriptorTravelsWithItsMessageOnly)
{
	SocketPair sp;
	struct imsgbuf writer, reader;
	int pipefd[2];
	ASSERT_EQ(pipe(pipefd), 0);
	ASSERT_EQ(imsgbuf_init(&writer, sp.fd[0]), 0);
	ASSERT_EQ(imsgbuf_init(&reader, sp.fd[1]), 0);
	imsgbuf_allow_fdpass(&writer);
	imsgbuf_allow_fdpass(&reader);

	ASSERT_EQ(imsg_compose(&writer, 100, PROTOCOL_VERSION, 0, -1, "one", 3), 1);
	ASSERT_EQ(imsg_compose(&writer, 101, PROTOCOL_VERSION, 0, -1, nullptr, 0), 1);
	ASSERT_EQ(imsg_compose(&writer, 102, PROTOCOL_VERSION, 0, pipefd[1], "fd", 2), 1);
	ASSERT_EQ(imsg_compose(&writer, 103, PROTOCOL_VERSION, 0, -1, "last", 4), 1);
	ASSERT_EQ(imsgbuf_flush(&writer), 0);
	EXPECT_EQ(imsgbuf_queuelen(&writer), 0u);

	std::vector<Received> got;
	while (got.size() < 4) {
		auto more = readAll(&reader);
		ASSERT_FALSE(more.empty() && got.empty() && false);
		got.insert(got.end(), more.begin(), more.end());
	}
	ASSERT_EQ(got.size(), 4u);
	EXPECT_EQ(got[0].type, 100u);
	EXPECT_EQ(got[0].data, "one");
	EXPECT_EQ(got[0].fd, -1);
	EXPECT_EQ(got[1].type, 101u);
	EXPECT_EQ(got[1].data, "");
	EXPECT_EQ(got[2].type, 102u);
	EXPECT_EQ(got[2].data, "fd");
	ASSERT_GE(got[2].fd, 0);
	EXPECT_EQ(got[3].fd, -1);

	/* The received descriptor is the pipe's write end. */
	ASSERT_EQ(write(got[2].fd, "ping", 4), 4);
	char buf[8] = {};
	ASSERT_EQ(read(pipefd[0], buf, sizeof buf), 4);
	EXPECT_STREQ(buf, "ping");
	close(got[2].fd);
	close(pipefd[0]);
	imsgbuf_clear(&writer);
	imsgbuf_clear(&reader);
}

TEST(MessageFraming, StreamCutIntoSingleBytesGivesTheSameMessages)
{
	SocketPair sp, out;
	struct imsgbuf writer, reader;
	ASSERT_EQ(imsgbuf_init(&writer, sp.fd[0]), 0);
	ASSERT_EQ(imsg_compose(&writer, 7, PROTOCOL_VERSION, 0, -1, "abc", 3), 1);
	ASSERT_EQ(imsg_compose(&writer, 8, PROTOCOL_VERSION, 0, -1, "defgh", 5), 1);
	ASSERT_EQ(imsgbuf_flush(&writer), 0);
	char stream[64];
	ssize_t n = read(sp.fd[1], stream, sizeof stream);
	ASSERT_EQ(n, 16 + 3 + 16 + 5);

	ASSERT_EQ(imsgbuf_init(&reader, out.fd[1]), 0);
	std::vector<Received> got;
	for (ssize_t i = 0; i < n; i++) {
		ASSERT_EQ(write(out.fd[0], stream + i, 1), 1);
		auto more = readAll(&reader);
		got.insert(got.end(), more.begin(), more.end());
	}
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].data, "abc");
	EXPECT_EQ(got[1].type, 8u);
	EXPECT_EQ(got[1].data, "defgh");
	imsgbuf_clear(&writer);
	imsgbuf_clear(&reader);
}

TEST(MessageFraming, BadLengthsBreakTheConnection)
{
	for (uint32_t length : { 15u, 16385u }) {
		SCOPED_TRACE(length);
		SocketPair sp;
		struct imsgbuf reader;
		ASSERT_EQ(imsgbuf_init(&reader, sp.fd[1]), 0);
		struct imsg_hdr hdr = { 1, length, PROTOCOL_VERSION, 0 };
		ASSERT_EQ(write(sp.fd[0], &hdr, sizeof hdr), (ssize_t)sizeof hdr);
		errno = 0;
		EXPECT_EQ(imsgbuf_read(&reader), -1);
		EXPECT_EQ(errno, ERANGE);
		imsgbuf_clear(&reader);
	}
}

namespace {

struct PeerLog {
	std::vector<int> types;
	std::vector<std::string> data;
	int fds = 0;
	int lost = 0;
};

void
recordMessage(struct imsg *imsg, void *arg)
{
	auto *log = (PeerLog *)arg;
	if (imsg == nullptr) {
		log->lost++;
		return;
	}
	log->types.push_back((int)imsg->hdr.type);
	log->data.emplace_back((const char *)imsg->data, imsg->hdr.len - IMSG_HEADER_SIZE);
	int fd = imsg_get_fd(imsg);
	if (fd != -1) {
		log->fds++;
		close(fd);
	}
}

} // namespace

TEST(Peers, ClientAndServerExchangeMessagesAndDescriptors)
{
	vuzi_test_setup();
	SocketPair sp;
	struct vuziproc *proc = proc_start("test");
	PeerLog serverLog, clientLog;
	struct vuzipeer *server = proc_add_peer(proc, sp.fd[0], recordMessage, &serverLog);
	struct vuzipeer *client = proc_add_peer(proc, sp.fd[1], recordMessage, &clientLog);
	sp.fd[0] = sp.fd[1] = -1; /* the peers own them now */

	EXPECT_EQ(proc_get_peer_uid(server), getuid());
	int devnull = open("/dev/null", O_RDONLY);
	ASSERT_EQ(proc_send(client, 100, devnull, "identify", 8), 0);
	ASSERT_EQ(proc_send(server, 207, -1, nullptr, 0), 0);
	for (int i = 0; i < 50 && (serverLog.types.empty() || clientLog.types.empty()); i++)
		event_loop(EVLOOP_ONCE | EVLOOP_NONBLOCK);

	ASSERT_EQ(serverLog.types, std::vector<int>{ 100 });
	EXPECT_EQ(serverLog.data[0], "identify");
	EXPECT_EQ(serverLog.fds, 1);
	ASSERT_EQ(clientLog.types, std::vector<int>{ 207 });

	/* A killed peer sends nothing more. */
	proc_kill_peer(client);
	EXPECT_EQ(proc_send(client, 1, -1, nullptr, 0), -1);

	proc_remove_peer(server);
	proc_remove_peer(client);
	proc_free(proc);
}

TEST(Peers, OtherProtocolVersionIsAnsweredAndDropped)
{
	vuzi_test_setup();
	SocketPair sp;
	struct vuziproc *proc = proc_start("test");
	PeerLog serverLog;
	struct vuzipeer *server = proc_add_peer(proc, sp.fd[0], recordMessage, &serverLog);
	sp.fd[0] = -1;

	struct imsgbuf old;
	ASSERT_EQ(imsgbuf_init(&old, sp.fd[1]), 0);
	ASSERT_EQ(imsg_compose(&old, 100, 7, 0, -1, nullptr, 0), 1);
	ASSERT_EQ(imsgbuf_flush(&old), 0);
	for (int i = 0; i < 50 && serverLog.lost == 0; i++)
		event_loop(EVLOOP_ONCE | EVLOOP_NONBLOCK);
	EXPECT_TRUE(serverLog.types.empty());
	EXPECT_EQ(serverLog.lost, 1);

	/* The old peer got the version message before the connection was given up. */
	struct imsg imsg;
	ASSERT_EQ(imsgbuf_read(&old), 1);
	ASSERT_EQ(imsg_get(&old, &imsg), 1);
	EXPECT_EQ(imsg.hdr.type, (uint32_t)MSG_VERSION);
	imsg_free(&imsg);
	imsgbuf_clear(&old);
	proc_remove_peer(server);
	proc_free(proc);
}
