// Message framing over a Unix stream socket, with descriptors passed as SCM_RIGHTS.
#include <sys/socket.h>
#include <sys/uio.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "guest/linux/multiplexer/imsg.h"

TAILQ_HEAD(ibuf_queue, ibuf);

struct msgbuf {
	struct ibuf_queue bufs;
	uint32_t queued;
	struct ibuf_queue rbufs;
	uint32_t rqueued;
	unsigned char *rbuf;
	struct ibuf *rpmsg;
	size_t roff;
	size_t hdrsize;
};

struct ibuf *
ibuf_open(size_t len)
{
	struct ibuf *buf;

	if ((buf = (struct ibuf *)calloc(1, sizeof *buf)) == NULL)
		return NULL;
	if (len > 0) {
		if ((buf->buf = (unsigned char *)calloc(len, 1)) == NULL) {
			free(buf);
			return NULL;
		}
	}
	buf->size = buf->max = len;
	buf->fd = -1;
	return buf;
}

struct ibuf *
ibuf_dynamic(size_t len, size_t max)
{
	struct ibuf *buf;

	if (max == 0 || max < len) {
		errno = EINVAL;
		return NULL;
	}
	if ((buf = ibuf_open(len)) == NULL)
		return NULL;
	buf->max = max;
	return buf;
}

void *
ibuf_reserve(struct ibuf *buf, size_t len)
{
	void *b;
	unsigned char *nb;

	if (len > SIZE_MAX - buf->wpos) {
		errno = ERANGE;
		return NULL;
	}
	if (buf->fd == -2) {
		errno = EINVAL;
		return NULL;
	}
	if (buf->wpos + len > buf->size) {
		if (buf->wpos + len > buf->max) {
			errno = ERANGE;
			return NULL;
		}
		nb = (unsigned char *)realloc(buf->buf, buf->wpos + len);
		if (nb == NULL)
			return NULL;
		memset(nb + buf->size, 0, buf->wpos + len - buf->size);
		buf->buf = nb;
		buf->size = buf->wpos + len;
	}
	b = buf->buf + buf->wpos;
	buf->wpos += len;
	return b;
}

int
ibuf_add(struct ibuf *buf, const void *data, size_t len)
{
	void *b;

	if (len == 0)
		return 0;
	if ((b = ibuf_reserve(buf, len)) == NULL)
		return -1;
	memcpy(b, data, len);
	return 0;
}

int
ibuf_add_ibuf(struct ibuf *buf, const struct ibuf *from)
{
	return ibuf_add(buf, ibuf_data(from), ibuf_size(from));
}

int
ibuf_add_zero(struct ibuf *buf, size_t len)
{
	void *b;

	if (len == 0)
		return 0;
	if ((b = ibuf_reserve(buf, len)) == NULL)
		return -1;
	memset(b, 0, len);
	return 0;
}

void *
ibuf_seek(struct ibuf *buf, size_t pos, size_t len)
{
	if (ibuf_size(buf) < pos || SIZE_MAX - pos < len || ibuf_size(buf) < pos + len) {
		errno = ERANGE;
		return NULL;
	}
	return buf->buf + buf->rpos + pos;
}

int
ibuf_set(struct ibuf *buf, size_t pos, const void *data, size_t len)
{
	void *b;

	if ((b = ibuf_seek(buf, pos, len)) == NULL)
		return -1;
	if (len == 0)
		return 0;
	memcpy(b, data, len);
	return 0;
}

int
ibuf_set_h32(struct ibuf *buf, size_t offset, uint64_t value)
{
	uint32_t v;

	if (value > UINT32_MAX) {
		errno = EINVAL;
		return -1;
	}
	v = (uint32_t)value;
	return ibuf_set(buf, offset, &v, sizeof v);
}

void *
ibuf_data(const struct ibuf *buf)
{
	return buf->buf + buf->rpos;
}

size_t
ibuf_size(const struct ibuf *buf)
{
	return buf->wpos - buf->rpos;
}

size_t
ibuf_left(const struct ibuf *buf)
{
	if (buf->fd == -2)
		return 0;
	return buf->max - buf->wpos;
}

void
ibuf_rewind(struct ibuf *buf)
{
	buf->rpos = 0;
}

int
ibuf_get(struct ibuf *buf, void *data, size_t len)
{
	if (ibuf_size(buf) < len) {
		errno = EBADMSG;
		return -1;
	}
	memcpy(data, ibuf_data(buf), len);
	buf->rpos += len;
	return 0;
}

int
ibuf_skip(struct ibuf *buf, size_t len)
{
	if (ibuf_size(buf) < len) {
		errno = EBADMSG;
		return -1;
	}
	buf->rpos += len;
	return 0;
}

void
ibuf_from_buffer(struct ibuf *buf, void *data, size_t len)
{
	memset(buf, 0, sizeof *buf);
	buf->buf = (unsigned char *)data;
	buf->size = buf->wpos = len;
	buf->fd = -2;
}

void
ibuf_free(struct ibuf *buf)
{
	int save_errno = errno;

	if (buf == NULL)
		return;
	/* A view onto someone else's memory is never freed. */
	if (buf->fd == -2)
		abort();
	if (buf->fd >= 0)
		close(buf->fd);
	if (buf->buf != NULL)
		explicit_bzero(buf->buf, buf->size);
	free(buf->buf);
	free(buf);
	errno = save_errno;
}

int
ibuf_fd_avail(struct ibuf *buf)
{
	return buf->fd >= 0;
}

int
ibuf_fd_get(struct ibuf *buf)
{
	int fd;

	if (buf->fd < 0)
		return -1;
	fd = buf->fd;
	buf->fd = -1;
	return fd;
}

void
ibuf_fd_set(struct ibuf *buf, int fd)
{
	if (buf->fd == -2)
		abort();
	if (buf->fd >= 0)
		close(buf->fd);
	buf->fd = -1;
	if (fd >= 0)
		buf->fd = fd;
}

static struct msgbuf *
msgbuf_new_reader(size_t hdrsz)
{
	struct msgbuf *msgbuf;

	if (hdrsz == 0 || hdrsz >= IBUF_READ_SIZE / 2) {
		errno = EINVAL;
		return NULL;
	}
	if ((msgbuf = (struct msgbuf *)calloc(1, sizeof *msgbuf)) == NULL)
		return NULL;
	if ((msgbuf->rbuf = (unsigned char *)calloc(IBUF_READ_SIZE, 1)) == NULL) {
		free(msgbuf);
		return NULL;
	}
	msgbuf->hdrsize = hdrsz;
	TAILQ_INIT(&msgbuf->bufs);
	TAILQ_INIT(&msgbuf->rbufs);
	return msgbuf;
}

static void
msgbuf_dequeue(struct msgbuf *msgbuf, struct ibuf *buf)
{
	TAILQ_REMOVE(&msgbuf->bufs, buf, entry);
	msgbuf->queued--;
	ibuf_free(buf);
}

static void
msgbuf_drain(struct msgbuf *msgbuf, size_t n)
{
	struct ibuf *buf, *next;

	for (buf = TAILQ_FIRST(&msgbuf->bufs); buf != NULL && n > 0; buf = next) {
		next = TAILQ_NEXT(buf, entry);
		if (n >= ibuf_size(buf)) {
			n -= ibuf_size(buf);
			msgbuf_dequeue(msgbuf, buf);
		} else {
			buf->rpos += n;
			n = 0;
		}
	}
}

static void
msgbuf_clear(struct msgbuf *msgbuf)
{
	struct ibuf *buf;

	/* write side */
	while ((buf = TAILQ_FIRST(&msgbuf->bufs)) != NULL)
		msgbuf_dequeue(msgbuf, buf);
	msgbuf->queued = 0;

	/* read side */
	while ((buf = TAILQ_FIRST(&msgbuf->rbufs)) != NULL) {
		TAILQ_REMOVE(&msgbuf->rbufs, buf, entry);
		ibuf_free(buf);
	}
	msgbuf->roff = 0;
	msgbuf->rqueued = 0;
	ibuf_free(msgbuf->rpmsg);
	msgbuf->rpmsg = NULL;
}

static int
ibuf_write(int fd, struct msgbuf *msgbuf)
{
	struct iovec iov[1024];
	struct ibuf *buf;
	unsigned int i = 0;
	ssize_t n;

	memset(&iov, 0, sizeof iov);
	TAILQ_FOREACH(buf, &msgbuf->bufs, entry) {
		if (i >= 1024)
			break;
		iov[i].iov_base = ibuf_data(buf);
		iov[i].iov_len = ibuf_size(buf);
		i++;
	}
	if (i == 0)
		return 0; /* nothing queued */

again:
	if ((n = writev(fd, iov, (int)i)) == -1) {
		if (errno == EINTR)
			goto again;
		if (errno == EAGAIN || errno == ENOBUFS)
			return 0; /* try again later */
		return -1;
	}

	msgbuf_drain(msgbuf, (size_t)n);
	return 0;
}

static int
msgbuf_write(int fd, struct msgbuf *msgbuf)
{
	struct iovec iov[1024];
	struct ibuf *buf, *buf0 = NULL;
	unsigned int i = 0;
	ssize_t n;
	struct msghdr msg;
	struct cmsghdr *cmsg;
	union {
		struct cmsghdr hdr;
		char buf[CMSG_SPACE(sizeof(int))];
	} cmsgbuf;

	memset(&iov, 0, sizeof iov);
	memset(&msg, 0, sizeof msg);
	memset(&cmsgbuf, 0, sizeof cmsgbuf);
	TAILQ_FOREACH(buf, &msgbuf->bufs, entry) {
		if (i >= 1024)
			break;
		if (i > 0 && buf->fd != -1)
			break;
		iov[i].iov_base = ibuf_data(buf);
		iov[i].iov_len = ibuf_size(buf);
		i++;
		if (buf->fd != -1)
			buf0 = buf;
	}
	if (i == 0)
		return 0; /* nothing queued */

	msg.msg_iov = iov;
	msg.msg_iovlen = i;

	if (buf0 != NULL) {
		msg.msg_control = (caddr_t)&cmsgbuf.buf;
		msg.msg_controllen = sizeof(cmsgbuf.buf);
		cmsg = CMSG_FIRSTHDR(&msg);
		cmsg->cmsg_len = CMSG_LEN(sizeof(int));
		cmsg->cmsg_level = SOL_SOCKET;
		cmsg->cmsg_type = SCM_RIGHTS;
		memcpy(CMSG_DATA(cmsg), &buf0->fd, sizeof(int));
	}

again:
	if ((n = sendmsg(fd, &msg, MSG_NOSIGNAL)) == -1) {
		if (errno == EINTR)
			goto again;
		if (errno == EAGAIN || errno == ENOBUFS)
			return 0; /* try again later */
		return -1;
	}

	/* The descriptor went with the first byte: it is no longer ours. */
	if (buf0 != NULL) {
		close(buf0->fd);
		buf0->fd = -1;
	}

	msgbuf_drain(msgbuf, (size_t)n);
	return 0;
}

/* Turns the waiting bytes into whole messages; -1 when a header is bad. */
static int
ibuf_read_process(struct imsgbuf *imsgbuf, struct msgbuf *msgbuf, int fd)
{
	struct ibuf rbuf, msg;
	struct imsg_hdr hdr;
	ssize_t sz;
	size_t len;

	ibuf_from_buffer(&rbuf, msgbuf->rbuf, msgbuf->roff);

	do {
		if (msgbuf->rpmsg == NULL) {
			if (ibuf_size(&rbuf) < msgbuf->hdrsize) {
				/* move the partial header to the front */
				memmove(msgbuf->rbuf, ibuf_data(&rbuf), ibuf_size(&rbuf));
				msgbuf->roff = ibuf_size(&rbuf);
				goto done;
			}
			memcpy(&hdr, ibuf_data(&rbuf), sizeof hdr);
			len = hdr.len & ~IMSG_FD_MARK;
			if (len < IMSG_HEADER_SIZE || len > imsgbuf->maxsize) {
				errno = ERANGE;
				goto fail;
			}
			if ((msgbuf->rpmsg = ibuf_open(len)) == NULL)
				goto fail;
			if (hdr.len & IMSG_FD_MARK) {
				ibuf_fd_set(msgbuf->rpmsg, fd);
				fd = -1;
			}
		}

		if (ibuf_left(msgbuf->rpmsg) <= ibuf_size(&rbuf))
			sz = (ssize_t)ibuf_left(msgbuf->rpmsg);
		else
			sz = (ssize_t)ibuf_size(&rbuf);

		ibuf_from_buffer(&msg, ibuf_data(&rbuf), (size_t)sz);
		rbuf.rpos += (size_t)sz;
		if (ibuf_add_ibuf(msgbuf->rpmsg, &msg) == -1)
			goto fail;

		if (ibuf_left(msgbuf->rpmsg) == 0) {
			TAILQ_INSERT_TAIL(&msgbuf->rbufs, msgbuf->rpmsg, entry);
			msgbuf->rqueued++;
			msgbuf->rpmsg = NULL;
		}
	} while (ibuf_size(&rbuf) > 0);
	msgbuf->roff = 0;

done:
	if (fd != -1)
		close(fd);
	return 1;

fail:
	if (fd != -1)
		close(fd);
	return -1;
}

int
imsgbuf_init(struct imsgbuf *imsgbuf, int fd)
{
	imsgbuf->w = msgbuf_new_reader(IMSG_HEADER_SIZE);
	if (imsgbuf->w == NULL)
		return -1;
	imsgbuf->pid = getpid();
	imsgbuf->maxsize = MAX_IMSGSIZE;
	imsgbuf->fd = fd;
	imsgbuf->flags = 0;
	return 0;
}

void
imsgbuf_allow_fdpass(struct imsgbuf *imsgbuf)
{
	imsgbuf->flags |= IMSGF_HASFD;
}

int
imsgbuf_set_maxsize(struct imsgbuf *imsgbuf, uint32_t max)
{
	if (max > UINT32_MAX - IMSG_HEADER_SIZE) {
		errno = ERANGE;
		return -1;
	}
	max += IMSG_HEADER_SIZE;
	if (max & IMSG_FD_MARK) {
		errno = EINVAL;
		return -1;
	}
	imsgbuf->maxsize = max;
	return 0;
}

int
imsgbuf_read(struct imsgbuf *imsgbuf)
{
	struct msgbuf *msgbuf = imsgbuf->w;
	struct msghdr msg;
	struct cmsghdr *cmsg;
	union {
		struct cmsghdr hdr;
		char buf[CMSG_SPACE(sizeof(int) * 1)];
	} cmsgbuf;
	struct iovec iov;
	ssize_t n;
	int fdpass = -1, i, j, extra;

	iov.iov_base = msgbuf->rbuf + msgbuf->roff;
	iov.iov_len = IBUF_READ_SIZE - msgbuf->roff;

	if (!(imsgbuf->flags & IMSGF_HASFD)) {
again_read:
		if ((n = read(imsgbuf->fd, iov.iov_base, iov.iov_len)) == -1) {
			if (errno == EINTR)
				goto again_read;
			if (errno == EAGAIN)
				return 1;
			return -1;
		}
	} else {
		memset(&msg, 0, sizeof msg);
		memset(&cmsgbuf, 0, sizeof cmsgbuf);
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = &cmsgbuf.buf;
		msg.msg_controllen = sizeof(cmsgbuf.buf);

again:
		if ((n = recvmsg(imsgbuf->fd, &msg, 0)) == -1) {
			if (errno == EINTR || errno == EMSGSIZE)
				goto again;
			if (errno == EAGAIN)
				return 1;
			return -1;
		}

		for (cmsg = CMSG_FIRSTHDR(&msg); cmsg != NULL; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
			if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS) {
				extra = (int)((cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int));
				for (i = 0; i < extra; i++) {
					memcpy(&j, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
					if (fdpass == -1 && i == 0)
						fdpass = j;
					else
						close(j);
				}
			}
		}
	}
	if (n == 0) {
		if (fdpass != -1)
			close(fdpass);
		return 0;
	}

	msgbuf->roff += (size_t)n;
	return ibuf_read_process(imsgbuf, msgbuf, fdpass);
}

int
imsgbuf_write(struct imsgbuf *imsgbuf)
{
	if (imsgbuf->flags & IMSGF_HASFD)
		return msgbuf_write(imsgbuf->fd, imsgbuf->w);
	return ibuf_write(imsgbuf->fd, imsgbuf->w);
}

int
imsgbuf_flush(struct imsgbuf *imsgbuf)
{
	while (imsgbuf_queuelen(imsgbuf) > 0) {
		if (imsgbuf_write(imsgbuf) == -1)
			return -1;
	}
	return 0;
}

void
imsgbuf_clear(struct imsgbuf *imsgbuf)
{
	if (imsgbuf->w == NULL)
		return;
	msgbuf_clear(imsgbuf->w);
	free(imsgbuf->w->rbuf);
	free(imsgbuf->w);
	imsgbuf->w = NULL;
}

uint32_t
imsgbuf_queuelen(struct imsgbuf *imsgbuf)
{
	return imsgbuf->w->queued;
}

int
imsg_get(struct imsgbuf *imsgbuf, struct imsg *imsg)
{
	struct msgbuf *msgbuf = imsgbuf->w;
	struct ibuf *buf;

	buf = TAILQ_FIRST(&msgbuf->rbufs);
	if (buf == NULL)
		return 0;
	TAILQ_REMOVE(&msgbuf->rbufs, buf, entry);
	msgbuf->rqueued--;

	if (ibuf_get(buf, &imsg->hdr, sizeof imsg->hdr) == -1) {
		ibuf_free(buf);
		return -1;
	}
	if (ibuf_size(buf) != 0)
		imsg->data = ibuf_data(buf);
	else
		imsg->data = NULL;
	imsg->buf = buf;
	imsg->hdr.len &= ~IMSG_FD_MARK;
	return 1;
}

int
imsg_compose(struct imsgbuf *imsgbuf, uint32_t type, uint32_t id, pid_t pid, int fd,
    const void *data, size_t datalen)
{
	struct ibuf *wbuf;
	struct imsg_hdr hdr;
	size_t len = datalen + IMSG_HEADER_SIZE;

	if (datalen > imsgbuf->maxsize || len > imsgbuf->maxsize) {
		errno = ERANGE;
		return -1;
	}

	hdr.type = type;
	hdr.len = 0;
	hdr.peerid = id;
	if ((hdr.pid = (uint32_t)pid) == 0)
		hdr.pid = (uint32_t)imsgbuf->pid;
	if ((wbuf = ibuf_dynamic(len, imsgbuf->maxsize)) == NULL)
		return -1;
	if (ibuf_add(wbuf, &hdr, sizeof hdr) == -1 || ibuf_add(wbuf, data, datalen) == -1) {
		ibuf_free(wbuf);
		return -1;
	}
	ibuf_fd_set(wbuf, fd);

	len = ibuf_size(wbuf);
	if (ibuf_fd_avail(wbuf))
		len |= IMSG_FD_MARK;
	ibuf_set_h32(wbuf, offsetof(struct imsg_hdr, len), len);

	TAILQ_INSERT_TAIL(&imsgbuf->w->bufs, wbuf, entry);
	imsgbuf->w->queued++;
	return 1;
}

int
imsg_get_fd(struct imsg *imsg)
{
	return ibuf_fd_get(imsg->buf);
}

void
imsg_free(struct imsg *imsg)
{
	ibuf_free(imsg->buf);
}
