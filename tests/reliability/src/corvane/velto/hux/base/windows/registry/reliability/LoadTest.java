package corvane.velto.hux.base.windows.registry.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import corvane.velto.hux.base.windows.registry.RegistryException;
import corvane.velto.hux.base.windows.registry.RegistryKey;
import corvane.velto.hux.base.windows.registry.RegistryValue;
import corvane.velto.hux.base.windows.registry.ValueType;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicLongArray;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;

/**
 * Many threads on one store for a bounded time, all seven natives, reads and writes mixed:
 * every answer checked, and resident memory flat. Threads and seconds come from
 * VDZ_LOAD_THREADS and VDZ_LOAD_SECONDS (the soak runs it longer).
 */
class LoadTest {
    private static final String BASE = "Software\\VdzLoad";
    private static final int KEYS = 8;  // T0..T7 in the fixture, each with a subkey

    private final int threads = Integer.parseInt(env("VDZ_LOAD_THREADS", "16"));
    private final long seconds = Long.parseLong(env("VDZ_LOAD_SECONDS", "10"));
    private final AtomicLong calls = new AtomicLong();
    private final AtomicLong writes = new AtomicLong();
    private final AtomicLong grown = new AtomicLong();
    // The last seq each thread began writing to the shared values: a value read there
    // must come from a write that has begun.
    private final AtomicLongArray begun = new AtomicLongArray(threads);
    // The last seq of each thread's own text that writeValue acknowledged, -1 before.
    private final AtomicLongArray acknowledged = new AtomicLongArray(threads);
    private final java.util.concurrent.atomic.AtomicBoolean sharedWritten =
            new java.util.concurrent.atomic.AtomicBoolean();
    private final AtomicReference<Throwable> failure = new AtomicReference<>();
    private volatile boolean stop;

    private static String env(String name, String fallback) {
        String value = System.getenv(name);
        return value == null || value.isEmpty() ? fallback : value;
    }

    @Test
    void manyThreadsKeepEveryAnswerRightAndMemoryFlat() throws Exception {
        List<Long> rss = new ArrayList<>();
        Thread sampler = new Thread(() -> {
            while (!stop) {
                rss.add(residentKb());
                sleep(100);
            }
        });
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            final int id = t;
            begun.set(id, -1);
            acknowledged.set(id, -1);
            workers.add(new Thread(() -> {
                try {
                    for (long seq = 0; !stop && failure.get() == null; seq++) {
                        round(id, seq);
                    }
                } catch (Throwable e) {
                    failure.compareAndSet(null, new AssertionError("thread " + id + ": " + e, e));
                }
            }, "load-" + t));
        }
        sampler.start();
        workers.forEach(Thread::start);
        long end = System.nanoTime() + seconds * 1_000_000_000L;
        while (System.nanoTime() < end && failure.get() == null) {
            Thread.sleep(50);
        }
        stop = true;
        for (Thread worker : workers) {
            worker.join();
        }
        sampler.join();
        if (failure.get() != null) {
            throw new AssertionError(failure.get());
        }

        int tenth = Math.max(1, rss.size() / 10);
        long first = median(rss.subList(0, tenth));
        long last = median(rss.subList(rss.size() - tenth, rss.size()));
        System.out.printf("load: threads=%d seconds=%d calls=%d writes=%d grown_between_queries=%d"
                + " rss_first_kb=%d rss_last_kb=%d%n", threads, seconds, calls.get(), writes.get(), grown.get(), first, last);
        assertTrue(writes.get() > threads, "too few writes to mean anything: " + writes.get());
        // Generous: catches a leak on every call, not the JVM settling.
        long bound = first + first / 5 + 16 * 1024;
        assertTrue(last <= bound, "resident memory grew from " + first + " kB to " + last + " kB");
    }

    /** One round of thread id: its own values written and read back, then the shared ones. */
    private void round(int id, long seq) {
        RegistryKey own = Driver.key(BASE + "\\T" + (id % KEYS));
        String text = "S" + id;
        String number = "D" + id;
        String payload = Payload.make(id, seq);
        assertTrue(own.writeValue(text, payload));
        acknowledged.set(id, seq);
        RegistryValue value = own.getValue(text);
        assertEquals(ValueType.REG_SZ, value.getType());
        assertEquals(text, value.getName());
        assertEquals(payload, value.getData());
        int dword = (int) (seq * 7919 + id);
        assertTrue(own.writeValue(number, dword));
        value = own.getValue(number);
        assertEquals(ValueType.REG_DWORD, value.getType());
        assertEquals(dword, value.getData());
        assertTrue(own.hasValue(text));
        assertTrue(own.exists());
        assertTrue(own.hasValues());
        assertTrue(own.hasSubkeys());
        assertTrue(Driver.key(BASE + "\\T" + (id % KEYS) + "\\Child").exists());
        writes.addAndGet(2);
        calls.addAndGet(10);

        // A neighbour's own value: there once acknowledged (asked before the look, since a
        // write acknowledged after it may still be missed), and whole.
        int other = (id + 1) % threads;
        long otherAcknowledged = acknowledged.get(other);
        RegistryKey otherKey = Driver.key(BASE + "\\T" + (other % KEYS));
        if (present(otherKey, "S" + other)) {
            Object data = readGrowing(otherKey, "S" + other);
            if (data != null) {
                assertEquals(other, Payload.parse(data).writer);
            }
        } else {
            assertTrue(otherAcknowledged < 0, "a value written before went missing: S" + other);
        }
        calls.addAndGet(2);

        RegistryKey shared = Driver.key(BASE + "\\Shared");
        if (seq % 4 == id % 4) {
            begun.set(id, seq);
            assertTrue(shared.writeValue("Shared", payload));
            assertTrue(shared.writeValue("SharedD", (int) (seq * threads + id)));
            sharedWritten.set(true);
            writes.addAndGet(2);
            calls.addAndGet(2);
        }
        if (sharedWritten.get()) {
            assertTrue(present(shared, "Shared") && present(shared, "SharedD"), "the shared values went missing");
            Object data = readGrowing(shared, "Shared");
            if (data != null) {
                Payload seen = Payload.parse(data);
                assertTrue(seen.writer < threads && seen.seq <= begun.get(seen.writer),
                        "a shared value nobody wrote: " + seen.writer + "/" + seen.seq);
            }
            int seenD = (Integer) shared.getValue("SharedD").getData();
            assertTrue(seenD >= 0 && seenD / threads <= begun.get(seenD % threads),
                    "a shared number nobody wrote: " + seenD);
        }
        calls.addAndGet(5);

        // The failures stay failures under load.
        RegistryKey missing = Driver.key(BASE + "\\Missing");
        assertFalse(missing.exists());
        assertFalse(missing.writeValue("x", 1));
        assertThrows(RegistryException.class, () -> own.hasValue("NoSuchValue"));
        RegistryKey empty = Driver.key(BASE + "\\Empty");
        assertFalse(empty.hasValues());
        assertFalse(empty.hasSubkeys());
        assertNull(failure.get());
        calls.addAndGet(5);
    }

    /** hasValue, which answers true or raises for a missing value. */
    private static boolean present(RegistryKey key, String name) {
        try {
            return key.hasValue(name);
        } catch (RegistryException missing) {
            return false;
        }
    }

    /**
     * The data of a value other threads rewrite, or null when a rewrite made it grow between
     * getValue's size query and its read: that raises, as on Windows.
     */
    private Object readGrowing(RegistryKey key, String name) {
        try {
            return key.getValue(name).getData();
        } catch (RegistryException grew) {
            assertEquals("Error retreiving registry value", grew.getMessage());
            grown.incrementAndGet();
            return null;
        }
    }

    private static long residentKb() {
        try {
            for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
                if (line.startsWith("VmRSS:")) {
                    return Long.parseLong(line.replaceAll("[^0-9]", ""));
                }
            }
        } catch (java.io.IOException e) {
            throw new IllegalStateException(e);
        }
        throw new IllegalStateException("no VmRSS in /proc/self/status");
    }

    private static long median(List<Long> samples) {
        Long[] sorted = samples.toArray(new Long[0]);
        Arrays.sort(sorted);
        return sorted[sorted.length / 2];
    }

    private static void sleep(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
