// A command client's standard output and error: the server asks the client process to open
// them as streams 1 and 2 and sends the bytes in messages of at most 16,364 data bytes.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "guest/linux/multiplexer/server.h"

#define FILE_CHUNK 16364

static int
file_can_print(struct client *c)
{
	if (c == NULL || (c->flags & (CLIENT_ATTACHED | CLIENT_DEAD | CLIENT_CONTROL)))
		return 0;
	return 1;
}

static void
file_push(struct client *c, int stream)
{
	struct client_file_stream *cf = &c->streams[stream];
	size_t size, left;
	u_char *data;
	char *msg;

	if (!cf->ready || cf->error != 0 || c->peer == NULL || cf->buffer == NULL)
		return;
	while ((left = evbuffer_get_length(cf->buffer)) != 0) {
		size = left > FILE_CHUNK ? FILE_CHUNK : left;
		msg = (char *)xmalloc(sizeof(int) + size);
		memcpy(msg, &stream, sizeof stream);
		data = evbuffer_pullup(cf->buffer, (ssize_t)size);
		memcpy(msg + sizeof stream, data, size);
		if (proc_send(c->peer, MSG_WRITE, -1, msg, sizeof(int) + size) != 0) {
			free(msg);
			break;
		}
		free(msg);
		evbuffer_drain(cf->buffer, size);
		log_debug("file %d sent %zu, left %zu", stream, size,
		    evbuffer_get_length(cf->buffer));
	}
}

static void
file_vprint_stream(struct client *c, int stream, const void *data, size_t size)
{
	struct client_file_stream *cf = &c->streams[stream];
	struct {
		int stream;
		int fd;
		int flags;
		char path[2];
	} open_msg;

	if (!file_can_print(c))
		return;
	if (cf->buffer == NULL && (cf->buffer = evbuffer_new()) == NULL)
		fatalx("out of memory");
	evbuffer_add(cf->buffer, data, size);
	if (!cf->opened) {
		cf->opened = 1;
		open_msg.stream = stream;
		open_msg.fd = stream;
		open_msg.flags = 0;
		open_msg.path[0] = '-';
		open_msg.path[1] = '\0';
		proc_send(c->peer, MSG_WRITE_OPEN, -1, &open_msg, sizeof open_msg);
		return;
	}
	file_push(c, stream);
}

void
file_print(struct client *c, const char *fmt, ...)
{
	va_list ap;
	char *s;
	int n;

	va_start(ap, fmt);
	n = xvasprintf(&s, fmt, ap);
	va_end(ap);
	file_vprint_stream(c, 1, s, (size_t)n);
	free(s);
}

void
file_error(struct client *c, const char *fmt, ...)
{
	va_list ap;
	char *s;
	int n;

	va_start(ap, fmt);
	n = xvasprintf(&s, fmt, ap);
	va_end(ap);
	file_vprint_stream(c, 2, s, (size_t)n);
	free(s);
}

void
file_print_buffer(struct client *c, void *data, size_t size)
{
	file_vprint_stream(c, 1, data, size);
}

/* The client's answer to an open: an error ends the stream, 0 lets the bytes go. */
int
file_write_ready(struct client *c, struct imsg *imsg)
{
	int msg[2];

	if (imsg->hdr.len - IMSG_HEADER_SIZE != sizeof msg)
		return -1;
	memcpy(msg, imsg->data, sizeof msg);
	if (msg[0] != 1 && msg[0] != 2)
		return 0;
	/* A stream this server never opened is unknown: ignored, as any other number is. */
	if (c->streams[msg[0]].buffer == NULL)
		return 0;
	if (msg[1] != 0) {
		c->streams[msg[0]].error = msg[1];
		if (c->streams[msg[0]].buffer != NULL)
			evbuffer_drain(c->streams[msg[0]].buffer,
			    evbuffer_get_length(c->streams[msg[0]].buffer));
		return 0;
	}
	c->streams[msg[0]].ready = 1;
	file_push(c, msg[0]);
	return 0;
}

int
file_write_done(struct client *c, struct imsg *imsg)
{
	int msg[2];

	if (imsg->hdr.len - IMSG_HEADER_SIZE != sizeof msg)
		return -1;
	memcpy(msg, imsg->data, sizeof msg);
	if (~c->flags & CLIENT_CONFIRMWRITES)
		return 0;
	log_debug("file %d write done", msg[0]);
	return 0;
}

int
file_write_left(struct client *c)
{
	for (int i = 1; i <= 2; i++) {
		struct client_file_stream *cf = &c->streams[i];
		if (cf->buffer != NULL && cf->error == 0 && evbuffer_get_length(cf->buffer) != 0) {
			log_debug("file %u %zu bytes left", i, evbuffer_get_length(cf->buffer));
			return 1;
		}
	}
	return 0;
}

void
file_free_streams(struct client *c)
{
	for (int i = 0; i < 3; i++) {
		if (c->streams[i].buffer != NULL)
			evbuffer_free(c->streams[i].buffer);
		c->streams[i].buffer = NULL;
	}
}

/* ---- client side ---- */

struct client_stream {
	int fd;
	struct evbuffer *queue;
	struct event event;
	int closed;
};
static struct client_stream client_streams[3];

static void
file_client_write_cb(int fd, short, void *arg)
{
	struct client_stream *cs = (struct client_stream *)arg;

	if (evbuffer_write(cs->queue, fd) < 0 && errno != EAGAIN && errno != EINTR) {
		evbuffer_drain(cs->queue, evbuffer_get_length(cs->queue));
		return;
	}
	if (evbuffer_get_length(cs->queue) != 0)
		event_add(&cs->event, NULL);
}

void
file_write_open(struct vuzipeer *peer, struct imsg *imsg)
{
	int msg[3], reply[2];
	struct client_stream *cs;

	if (imsg->hdr.len - IMSG_HEADER_SIZE < 12)
		fatalx("bad MSG_WRITE_OPEN size");
	memcpy(msg, imsg->data, sizeof msg);
	log_debug("open write file %d %s", msg[0], "-");
	reply[0] = msg[0];
	reply[1] = 0;
	if ((msg[0] != 1 && msg[0] != 2) || msg[1] != msg[0] || client_streams[msg[0]].queue != NULL) {
		reply[1] = EBADF;
		proc_send(peer, MSG_WRITE_READY, -1, reply, sizeof reply);
		return;
	}
	cs = &client_streams[msg[0]];
	cs->fd = msg[1];
	cs->queue = evbuffer_new();
	if (cs->queue == NULL)
		fatalx("out of memory");
	event_set(&cs->event, cs->fd, EV_WRITE, file_client_write_cb, cs);
	proc_send(peer, MSG_WRITE_READY, -1, reply, sizeof reply);
}

void
file_write_data(struct imsg *imsg)
{
	size_t size = imsg->hdr.len - IMSG_HEADER_SIZE;
	struct client_stream *cs;
	int stream;

	if (size < sizeof stream)
		fatalx("bad MSG_WRITE size");
	memcpy(&stream, imsg->data, sizeof stream);
	if (stream < 1 || stream > 2 || client_streams[stream].queue == NULL)
		fatalx("unknown stream number");
	cs = &client_streams[stream];
	log_debug("write %zu to file %d", size - sizeof stream, stream);
	evbuffer_add(cs->queue, (char *)imsg->data + sizeof stream, size - sizeof stream);
	/* Standard streams are written at once, so the exit message never overtakes them. */
	while (evbuffer_get_length(cs->queue) != 0) {
		if (evbuffer_write(cs->queue, cs->fd) < 0) {
			if (errno == EAGAIN || errno == EINTR) {
				event_add(&cs->event, NULL);
				break;
			}
			evbuffer_drain(cs->queue, evbuffer_get_length(cs->queue));
		}
	}
}

void
file_write_close(struct vuzipeer *peer, struct imsg *imsg)
{
	int stream, reply[2];

	if (imsg->hdr.len - IMSG_HEADER_SIZE != sizeof stream)
		fatalx("bad MSG_WRITE_CLOSE size");
	memcpy(&stream, imsg->data, sizeof stream);
	log_debug("close file %d", stream);
	reply[0] = stream;
	reply[1] = 0;
	proc_send(peer, MSG_WRITE_DONE, -1, reply, sizeof reply);
}

/* Whether bytes for the client's standard streams are still queued. */
int
file_client_left(void)
{
	for (int i = 1; i <= 2; i++) {
		if (client_streams[i].queue != NULL && evbuffer_get_length(client_streams[i].queue))
			return 1;
	}
	return 0;
}
