package corvane.velto.hux.base.windows.registry.tools;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.io.TempDir;

/** bin/reg run as a process on the cases of cases.txt, each on a fresh copy of fixture.reg. */
class RegCommandTest {
    @TempDir
    static Path cache;

    @TempDir
    Path folder;

    /** One command of a case with what it must give. */
    static final class Command {
        final int line;
        final List<String> args;
        final StringBuilder input = new StringBuilder();
        Integer exit;
        final List<String> out = new ArrayList<>();
        final List<String> outHolds = new ArrayList<>();
        final List<String> err = new ArrayList<>();
        final List<String> errHolds = new ArrayList<>();

        Command(int line, List<String> args) {
            this.line = line;
            this.args = args;
        }
    }

    /** Commands that run in order on one fresh registry. */
    static final class Case {
        final String title;
        final int line;
        final List<Command> commands = new ArrayList<>();

        Case(String title, int line) {
            this.title = title;
            this.line = line;
        }
    }

    @TestFactory
    Stream<DynamicTest> cases() throws IOException {
        return parse(Processes.TESTS.resolve("cases.txt")).stream().map(c -> DynamicTest.dynamicTest(
                c.title + " [cases.txt:" + c.line + "]", () -> run(c)));
    }

    private void run(Case c) throws Exception {
        Path run = Files.createTempDirectory(folder, "case");
        Path registry = run.resolve("registry.reg");
        Files.copy(Processes.TESTS.resolve("fixture.reg"), registry);
        Map<String, String> environment = new HashMap<>();
        environment.put("VUREDEDOVUZUZIV_BUILD", Processes.BUILD.toString());
        environment.put("VUREDEDOVUZUZIV_REGISTRY", registry.toString());
        environment.put("XDG_CACHE_HOME", cache.toString());
        environment.put("FIXTURE_HOME", "/fixture/home");
        for (Command command : c.commands) {
            List<String> line = new ArrayList<>();
            line.add(Processes.SOURCE.resolve("bin/reg").toString());
            for (String arg : command.args) {
                line.add(expand(arg, run));
            }
            Processes.Result result = Processes.run(line, environment, command.input.toString(), run);
            String where = "cases.txt:" + command.line + " reg " + String.join(" ", command.args) + "\n" + result;
            if (command.exit != null) {
                assertEquals(command.exit.intValue(), result.exit, where);
            }
            check(command.out, command.outHolds, result.out, run, "stdout of " + where);
            check(command.err, command.errHolds, result.err, run, "stderr of " + where);
        }
    }

    private static void check(List<String> lines, List<String> holds, String actual, Path run, String where) {
        if (holds.isEmpty()) {
            StringBuilder expected = new StringBuilder();
            for (String line : lines) {
                expected.append(expand(line, run)).append('\n');
            }
            assertEquals(expected.toString(), actual, where);
        }
        for (String part : holds) {
            assertTrue(actual.contains(expand(part, run)), "no '" + expand(part, run) + "' in " + where);
        }
    }

    private static String expand(String text, Path run) {
        return text.replace("{dir}", run.toString()).replace("{tests}", Processes.TESTS.toString());
    }

    static List<Case> parse(Path file) throws IOException {
        List<Case> cases = new ArrayList<>();
        List<String> lines = Files.readAllLines(file, StandardCharsets.UTF_8);
        Case current = null;
        Command command = null;
        for (int i = 0; i < lines.size(); i++) {
            String line = lines.get(i);
            int number = i + 1;
            if (line.startsWith("#") || line.trim().isEmpty()) {
                continue;
            }
            if (line.startsWith("== ")) {
                current = new Case(line.substring(3), number);
                cases.add(current);
                command = null;
            } else if (line.equals("$") || line.startsWith("$ ")) {
                command = new Command(number, split(line.substring(1)));
                current.commands.add(command);
            } else if (command == null) {
                throw new IllegalArgumentException("cases.txt:" + number + ": no command before: " + line);
            } else if (line.startsWith("exit ")) {
                command.exit = Integer.valueOf(line.substring(5).trim());
            } else if (line.startsWith("< ")) {
                command.input.append(line.substring(2)).append('\n');
            } else if (line.startsWith(">~ ")) {
                command.outHolds.add(line.substring(3));
            } else if (line.startsWith("!~ ")) {
                command.errHolds.add(line.substring(3));
            } else if (line.equals(">") || line.startsWith("> ")) {
                command.out.add(line.length() > 2 ? line.substring(2) : "");
            } else if (line.equals("!") || line.startsWith("! ")) {
                command.err.add(line.length() > 2 ? line.substring(2) : "");
            } else {
                throw new IllegalArgumentException("cases.txt:" + number + ": not understood: " + line);
            }
        }
        return cases;
    }

    /** Splits at spaces; double quotes group, "" is an empty argument. */
    static List<String> split(String text) {
        List<String> args = new ArrayList<>();
        StringBuilder word = null;
        boolean quoted = false;
        for (char ch : text.toCharArray()) {
            if (ch == '"') {
                quoted = !quoted;
                if (word == null) {
                    word = new StringBuilder();
                }
            } else if (ch == ' ' && !quoted) {
                if (word != null) {
                    args.add(word.toString());
                    word = null;
                }
            } else {
                if (word == null) {
                    word = new StringBuilder();
                }
                word.append(ch);
            }
        }
        if (word != null) {
            args.add(word.toString());
        }
        return args;
    }
}
