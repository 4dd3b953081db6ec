package corvane.velto.hux.base.windows.registry.tools;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Map;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * An installer's script as written for Windows: {@code regedit /s settings.reg}, then a fresh
 * JVM reads what it imported through RegistryKey (Probe.java) and writes a value of its own.
 */
class RegeditScriptTest {
    private static final String SCRIPT = "#!/bin/sh\n"
            + "set -e\n"
            + "cd \"$(dirname \"$0\")\"\n"
            + "regedit /s settings.reg\n"
            + "exec \"$JAVA\" " + Processes.NATIVE_ACCESS + " -XX:TieredStopAtLevel=1 -XX:+UseSerialGC"
            + " -cp \"$JAR\" \"$PROBE\"\n";

    @TempDir
    Path folder;

    /** The same settings as Windows' tools write them, and as people do. */
    private static byte[] settings(String form) {
        switch (form) {
            case "version 5, UTF-16LE, CRLF":
                return withBom(("Windows Registry Editor Version 5.00\r\n\r\n"
                        + "[HKEY_CURRENT_USER\\Software\\Fixture]\r\n"
                        + "\"Text\"=\"Hello\"\r\n").getBytes(StandardCharsets.UTF_16LE));
            case "REGEDIT4, CR line ends, hex text continued after a comment, key ending in \\\\":
                return ("REGEDIT4\r\r"
                        + "[HKEY_CURRENT_USER\\Software\\Fixture\\\\]\r"
                        + "\"Text\"=hex(1):48,65,6c,\\;the rest below\r"
                        + "\r"
                        + "  6c,6f\r").getBytes(StandardCharsets.US_ASCII);
            default:
                throw new IllegalArgumentException(form);
        }
    }

    private static byte[] withBom(byte[] text) {
        byte[] all = Arrays.copyOf(new byte[] {(byte) 0xFF, (byte) 0xFE}, text.length + 2);
        System.arraycopy(text, 0, all, 2, text.length);
        return all;
    }

    @ParameterizedTest
    @ValueSource(strings = {"version 5, UTF-16LE, CRLF",
        "REGEDIT4, CR line ends, hex text continued after a comment, key ending in \\\\"})
    void javaReadsWhatRegeditImported(String form) throws Exception {
        Files.write(folder.resolve("settings.reg"), settings(form));
        Path script = folder.resolve("install.sh");
        Files.write(script, SCRIPT.getBytes(StandardCharsets.UTF_8));
        Map<String, String> environment = new HashMap<>();
        environment.put("PATH", Processes.SOURCE.resolve("bin") + ":" + System.getenv("PATH"));
        environment.put("VUREDEDOVUZUZIV_BUILD", Processes.BUILD.toString());
        environment.put("VUREDEDOVUZUZIV_REGISTRY", folder.resolve("registry.reg").toString());
        environment.put("XDG_CACHE_HOME", folder.resolve("cache").toString());
        environment.put("JAVA", Processes.JAVA);
        environment.put("JAR", Processes.BUNDLED_JAR.toString());
        environment.put("PROBE", Processes.TESTS.resolve("Probe.java").toString());
        Processes.Result result = Processes.run(Arrays.asList("sh", script.toString()), environment, "", folder);
        assertEquals("Text (REG_SZ) = \"Hello\"\ntrue Written (REG_DWORD) = 7 (0x00000007)\n", result.out,
                result.toString());
        assertEquals(0, result.exit, result.toString());
    }
}
