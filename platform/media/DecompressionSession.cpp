#include "platform/media/DecompressionSession.h"

#include "platform/media/Codecs.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace media {

struct DecompressionSession::Codec {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scaler = nullptr;
    bool annexB = false;  // samples are length-prefixed NAL units, given to the decoder as Annex B
    ~Codec() {
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

namespace {

const AVCodec* decoderFor(uint32_t codec) {
    switch (codec) {
    case fourCC("avc1"): return avcodec_find_decoder(AV_CODEC_ID_H264);
    case fourCC("hvc1"): return avcodec_find_decoder(AV_CODEC_ID_HEVC);
    case fourCC("vp09"): return avcodec_find_decoder(AV_CODEC_ID_VP9);
    case fourCC("av01"): return avcodec_find_decoder_by_name("libdav1d");
    default: return nullptr;
    }
}

AVPixelFormat avFormatOf(PixelFormat format) {
    switch (format) {
    case PixelFormat::p010: return AV_PIX_FMT_P010LE;
    case PixelFormat::i420: return AV_PIX_FMT_YUV420P;
    default: return AV_PIX_FMT_NV12;
    }
}

constexpr uint8_t startCode[] = {0, 0, 0, 1};

}  // namespace

DecompressionSession::DecompressionSession(std::unique_ptr<Codec> codec, FormatDescription format, PixelFormat output)
    : m_codec(std::move(codec)), m_format(std::move(format)), m_output(output) {}

DecompressionSession::~DecompressionSession() = default;

std::unique_ptr<DecompressionSession> DecompressionSession::make(const FormatDescription& format, PixelFormat output,
                                                                 std::string* error) {
    const AVCodec* decoder = decoderFor(format.codec);
    if (!decoder) {
        if (error) *error = "no decoder for this codec";
        return nullptr;
    }
    auto codec = std::make_unique<Codec>();
    codec->context = avcodec_alloc_context3(decoder);
    codec->packet = av_packet_alloc();
    codec->frame = av_frame_alloc();
    if (!codec->context || !codec->packet || !codec->frame) {
        if (error) *error = "out of memory";
        return nullptr;
    }
    codec->annexB = format.codec == fourCC("avc1") || format.codec == fourCC("hvc1");
    // Pictures come out as they are decoded: the guest orders them itself.
    codec->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    codec->context->thread_count = 1;
    std::vector<uint8_t> extra;
    for (const auto& set : format.parameterSets) {
        if (codec->annexB) extra.insert(extra.end(), std::begin(startCode), std::end(startCode));
        extra.insert(extra.end(), set.begin(), set.end());
    }
    if (!extra.empty()) {
        codec->context->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!codec->context->extradata) {
            if (error) *error = "out of memory";
            return nullptr;
        }
        std::copy(extra.begin(), extra.end(), codec->context->extradata);
        codec->context->extradata_size = int(extra.size());
    }
    if (int status = avcodec_open2(codec->context, decoder, nullptr); status < 0) {
        if (error) *error = "the decoder didn't open: " + std::to_string(status);
        return nullptr;
    }
    return std::unique_ptr<DecompressionSession>(new DecompressionSession(std::move(codec), format, output));
}

bool DecompressionSession::canAcceptFormat(const FormatDescription& format) const { return format == m_format; }

int DecompressionSession::decodeFrame(std::span<const uint8_t> sample, std::shared_ptr<PixelBuffer>& picture) {
    picture.reset();
    std::vector<uint8_t> bytes;
    if (m_codec->annexB) {
        for (size_t at = 0; at + 4 <= sample.size();) {
            const uint32_t length = uint32_t(sample[at]) << 24 | uint32_t(sample[at + 1]) << 16 |
                                    uint32_t(sample[at + 2]) << 8 | uint32_t(sample[at + 3]);
            at += 4;
            if (length > sample.size() - at) return AVERROR_INVALIDDATA;
            bytes.insert(bytes.end(), std::begin(startCode), std::end(startCode));
            bytes.insert(bytes.end(), sample.begin() + long(at), sample.begin() + long(at + length));
            at += length;
        }
    } else {
        bytes.assign(sample.begin(), sample.end());
    }
    bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    AVPacket* packet = m_codec->packet;
    av_packet_unref(packet);
    if (av_new_packet(packet, int(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE)) < 0) return AVERROR(ENOMEM);
    std::copy(bytes.begin(), bytes.end() - AV_INPUT_BUFFER_PADDING_SIZE, packet->data);
    if (int status = avcodec_send_packet(m_codec->context, packet); status < 0) return status;
    const int status = avcodec_receive_frame(m_codec->context, m_codec->frame);
    if (status == AVERROR(EAGAIN)) return 0;
    if (status < 0) return status;
    AVFrame* frame = m_codec->frame;
    const AVPixelFormat wanted = avFormatOf(m_output);
    m_codec->scaler = sws_getCachedContext(m_codec->scaler, frame->width, frame->height,
                                           AVPixelFormat(frame->format), frame->width, frame->height, wanted,
                                           SWS_POINT, nullptr, nullptr, nullptr);
    if (!m_codec->scaler) return AVERROR(EINVAL);
    auto out = std::make_shared<PixelBuffer>();
    out->format = m_output;
    out->width = frame->width;
    out->height = frame->height;
    const int planes = av_pix_fmt_count_planes(wanted);
    uint8_t* pointers[4] = {};
    int strides[4] = {};
    if (av_image_fill_linesizes(strides, wanted, frame->width) < 0) return AVERROR(EINVAL);
    const int chromaHeight = (frame->height + 1) / 2;
    for (int plane = 0; plane < planes; ++plane) {
        out->planes.emplace_back(size_t(strides[plane]) * size_t(plane == 0 ? frame->height : chromaHeight));
        out->strides.push_back(strides[plane]);
        pointers[plane] = out->planes.back().data();
    }
    sws_scale(m_codec->scaler, frame->data, frame->linesize, 0, frame->height, pointers, strides);
    av_frame_unref(frame);
    picture = std::move(out);
    return 0;
}

}  // namespace media
