package corvane.velto.hux.base.windows.registry.reliability;

import java.nio.charset.StandardCharsets;
import java.util.zip.CRC32;

/**
 * Texts that carry their own length and checksum, so a reader can tell a whole
 * value from a torn or mixed one, and tell which writer wrote it.
 * Form: {@code v|WRITER|SEQ|PADDING|LENGTH|CRC}, LENGTH and CRC over what precedes them.
 */
final class Payload {
    final int writer;
    final long seq;

    private Payload(int writer, long seq) {
        this.writer = writer;
        this.seq = seq;
    }

    /** The one text for (writer, seq): lengths vary from a few bytes to a few kilobytes. */
    static String make(int writer, long seq) {
        long mix = (seq * 0x9E3779B97F4A7C15L) ^ (writer * 0xC2B2AE3D27D4EB4FL);
        int padding = (int) Long.remainderUnsigned(mix, 97) * (Long.remainderUnsigned(mix >>> 16, 5) == 0 ? 37 : 1);
        String[] pieces = {"a", "\u00e9", "\u20ac", "Z", "\ud83d\ude00", "%"};
        StringBuilder text = new StringBuilder("v|").append(writer).append('|').append(seq).append('|');
        for (int i = 0; i < padding; i++) {
            text.append(pieces[(int) ((seq + i) % pieces.length)]);
        }
        String body = text.toString();
        byte[] bytes = body.getBytes(StandardCharsets.UTF_8);
        CRC32 crc = new CRC32();
        crc.update(bytes);
        return body + "|" + bytes.length + "|" + Long.toHexString(crc.getValue());
    }

    /** The writer and seq of a whole payload; IllegalStateException for anything else. */
    static Payload parse(Object data) {
        if (!(data instanceof String)) {
            throw new IllegalStateException("not a text: " + describe(data));
        }
        String text = (String) data;
        int crcBar = text.lastIndexOf('|');
        int lengthBar = crcBar < 0 ? -1 : text.lastIndexOf('|', crcBar - 1);
        if (lengthBar < 0) {
            throw new IllegalStateException("torn payload: " + shorten(text));
        }
        String body = text.substring(0, lengthBar);
        byte[] bytes = body.getBytes(StandardCharsets.UTF_8);
        CRC32 crc = new CRC32();
        crc.update(bytes);
        String[] head = body.split("\\|", 4);
        if (!text.substring(lengthBar + 1, crcBar).equals(Integer.toString(bytes.length))
                || !text.substring(crcBar + 1).equals(Long.toHexString(crc.getValue()))
                || head.length != 4 || !head[0].equals("v")) {
            throw new IllegalStateException("torn payload: " + shorten(text));
        }
        Payload payload = new Payload(Integer.parseInt(head[1]), Long.parseLong(head[2]));
        if (!make(payload.writer, payload.seq).equals(text)) {
            throw new IllegalStateException("payload not as written: " + shorten(text));
        }
        return payload;
    }

    static String describe(Object data) {
        return data == null ? "null" : data.getClass().getSimpleName() + " " + shorten(String.valueOf(data));
    }

    private static String shorten(String text) {
        return text.length() <= 120 ? text : text.substring(0, 100) + "...(" + text.length() + " chars)";
    }
}
