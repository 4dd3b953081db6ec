package corvane.velto.hux.base.windows.registry.tools;

import corvane.velto.hux.base.windows.registry.RegistryException;
import corvane.velto.hux.base.windows.registry.RegistryKey;
import corvane.velto.hux.base.windows.registry.RegistryValue;
import corvane.velto.hux.base.windows.registry.RootKey;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * The {@code reg} command over the VureDedovuzuZiv library: {@code query} and {@code add}
 * through {@link RegistryKey}; {@code import}, {@code export} and {@code check} of the portable
 * registry through the native store tool named by the system property
 * {@value #STORE_TOOL_PROPERTY}. Verbs, switches, output and exit codes follow Windows'
 * {@code reg}: 0 on success, 1 on failure, errors on stderr.
 */
public final class RegCommand {
    /** The system property naming the store tool's executable. */
    public static final String STORE_TOOL_PROPERTY = "vurededovuzuziv.store.tool";

    private static final String NOT_FOUND =
            "The system was unable to find the specified registry key or value.";
    private static final String DONE = "The operation completed successfully.";

    private static final Map<String, RootKey> ROOTS = new HashMap<>();

    static {
        String[][] names = {
            {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKCU", "HKEY_CURRENT_USER"},
            {"HKCR", "HKEY_CLASSES_ROOT"}, {"HKU", "HKEY_USERS"}, {"HKCC", "HKEY_CURRENT_CONFIG"},
        };
        for (String[] pair : names) {
            RootKey root = RootKey.valueOf(pair[1]);
            ROOTS.put(pair[0], root);
            ROOTS.put(pair[1], root);
        }
    }

    private final PrintStream out;
    private final PrintStream err;
    private final BufferedReader in;

    private RegCommand(PrintStream out, PrintStream err, BufferedReader in) {
        this.out = out;
        this.err = err;
        this.in = in;
    }

    /**
     * Runs one {@code reg} command line and exits with its code.
     *
     * @param args the verb and its arguments, as given to {@code reg}
     */
    public static void main(String[] args) {
        BufferedReader stdin = new BufferedReader(new InputStreamReader(System.in));
        int code = new RegCommand(System.out, System.err, stdin).run(args);
        System.out.flush();
        System.exit(code);
    }

    private int run(String[] args) {
        if (args.length == 0) {
            return syntaxError("REG", "Invalid syntax.");
        }
        if (isHelp(args[0])) {
            out.print(Help.REG);
            return 0;
        }
        String verb = args[0].toUpperCase(Locale.ROOT);
        String[] rest = Arrays.copyOfRange(args, 1, args.length);
        String help = Help.of(verb);
        if (help == null) {
            return syntaxError("REG", "Invalid syntax.");
        }
        for (String arg : rest) {
            if (isHelp(arg)) {
                out.print(help);
                return 0;
            }
        }
        try {
            switch (verb) {
                case "QUERY":
                    return query(rest);
                case "ADD":
                    return add(rest);
                case "IMPORT":
                    return importFile(rest);
                case "EXPORT":
                    return export(rest);
                default:
                    return check(rest);
            }
        } catch (UsageError e) {
            return syntaxError(verb, e.getMessage());
        } catch (Failure e) {
            err.println("ERROR: " + e.getMessage());
            return 1;
        }
    }

    private int query(String[] args) throws UsageError, Failure {
        Parsed parsed = Parsed.of(args, "v:", "ve");
        if (parsed.positional.size() != 1 || parsed.has("v") && parsed.has("ve")) {
            throw new UsageError("Invalid syntax.");
        }
        Key key = Key.parse(parsed.positional.get(0));
        RegistryKey registryKey = key.open();
        if (!registryKey.exists()) {
            throw new Failure(NOT_FOUND);
        }
        if (!parsed.has("v") && !parsed.has("ve")) {
            // The library answers these three questions but cannot list a key's contents.
            out.println();
            out.println(key);
            out.println("    Key exists:       yes");
            out.println("    Holds values:     " + yesNo(registryKey::hasValues));
            out.println("    Holds subkeys:    " + yesNo(registryKey::hasSubkeys));
            out.println("    (This library cannot list values or subkeys: query one with /v NAME or /ve.)");
            out.println();
            return 0;
        }
        String name = parsed.has("ve") ? "" : parsed.get("v");
        if (!hasValue(registryKey, name)) {
            if (!name.isEmpty()) {
                throw new Failure(NOT_FOUND);
            }
            printValue(key, "", "REG_SZ", "(value not set)");
            return 0;
        }
        RegistryValue value;
        try {
            value = registryKey.getValue(name);
        } catch (RegistryException e) {
            throw new Failure("The value " + shownName(name) + " of " + key + " cannot be read: "
                    + e.getMessage() + ".");
        }
        printValue(key, name, value.getType().name(), format(value.getData()));
        return 0;
    }

    private int add(String[] args) throws UsageError, Failure {
        Parsed parsed = Parsed.of(args, "v:", "ve", "t:", "d:", "f");
        if (parsed.positional.size() != 1 || parsed.has("v") && parsed.has("ve")) {
            throw new UsageError("Invalid syntax.");
        }
        Key key = Key.parse(parsed.positional.get(0));
        boolean named = parsed.has("v") || parsed.has("ve");
        if (!named && (parsed.has("t") || parsed.has("d"))) {
            throw new UsageError("Invalid syntax.");
        }
        String type = parsed.has("t") ? parsed.get("t").toUpperCase(Locale.ROOT) : "REG_SZ";
        if (!type.equals("REG_SZ") && !type.equals("REG_DWORD")) {
            throw new UsageError("Invalid type " + parsed.get("t")
                    + ": reg add writes REG_SZ or REG_DWORD only (reg import writes every type).");
        }
        String data = parsed.has("d") ? parsed.get("d") : "";
        Integer dword = type.equals("REG_DWORD") ? parseDword(data) : null;
        RegistryKey registryKey = key.open();
        if (!registryKey.exists()) {
            throw new Failure("The key " + key + " does not exist, and reg add cannot create it:"
                    + " this registry never creates keys (reg import can).");
        }
        if (!named) {
            out.println(DONE);
            return 0;
        }
        String name = parsed.has("ve") ? "" : parsed.get("v");
        if (!parsed.has("f") && hasValue(registryKey, name)
                && !confirm("Value " + shownName(name) + " exists, overwrite(Yes/No)? ",
                        "Value " + shownName(name) + " exists")) {
            return 1;
        }
        boolean written = dword != null ? registryKey.writeValue(name, dword.intValue())
                : registryKey.writeValue(name, data);
        if (!written) {
            throw new Failure("The value " + shownName(name) + " could not be written to " + key + ".");
        }
        out.println(DONE);
        return 0;
    }

    private int importFile(String[] args) throws UsageError, Failure {
        Parsed parsed = Parsed.of(args);
        if (parsed.positional.size() != 1) {
            throw new UsageError("Invalid syntax.");
        }
        return runStoreTool("import", absolute(parsed.positional.get(0)));
    }

    private int export(String[] args) throws UsageError, Failure {
        Parsed parsed = Parsed.of(args, "y");
        if (parsed.positional.size() != 2) {
            throw new UsageError("Invalid syntax.");
        }
        Key key = Key.parse(parsed.positional.get(0));
        String file = absolute(parsed.positional.get(1));
        if (!parsed.has("y") && new File(file).exists()
                && !confirm("File " + parsed.positional.get(1) + " already exists. Overwrite (Yes/No)? ",
                        "File " + parsed.positional.get(1) + " already exists")) {
            return 1;
        }
        return runStoreTool("export", key.toString(), file);
    }

    private int check(String[] args) throws UsageError, Failure {
        Parsed parsed = Parsed.of(args);
        if (parsed.positional.size() > 1) {
            throw new UsageError("Invalid syntax.");
        }
        return parsed.positional.isEmpty() ? runStoreTool("check")
                : runStoreTool("check", absolute(parsed.positional.get(0)));
    }

    /**
     * Asks on stdout and reads the answer from stdin, as Windows' reg does (so that
     * {@code echo yes | reg add ...} works); no answer at all refuses.
     */
    private boolean confirm(String question, String situation) throws Failure {
        out.print(question);
        out.flush();
        String answer;
        try {
            answer = in.readLine();
        } catch (IOException e) {
            answer = null;
        }
        if (answer == null) {
            out.println();
            throw new Failure(situation + " and no answer came to the question; give "
                    + "the switch that overwrites without asking (see /?).");
        }
        String word = answer.trim().toLowerCase(Locale.ROOT);
        if (word.equals("y") || word.equals("yes")) {
            return true;
        }
        out.println("The operation was canceled by the user.");
        return false;
    }

    /** Runs the store tool with an argument array (never a shell) on this process's streams. */
    private int runStoreTool(String... args) throws Failure {
        String tool = System.getProperty(STORE_TOOL_PROPERTY);
        if (tool == null || tool.isEmpty()) {
            throw new Failure("The store tool is not known: set -D" + STORE_TOOL_PROPERTY
                    + " (bin/reg does) to the vdz-store executable.");
        }
        List<String> command = new ArrayList<>();
        command.add(tool);
        command.addAll(Arrays.asList(args));
        out.flush();
        try {
            return new ProcessBuilder(command).inheritIO().start().waitFor();
        } catch (IOException e) {
            throw new Failure("Cannot run the store tool " + tool + ": " + e.getMessage());
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new Failure("Interrupted while the store tool " + tool + " ran.");
        }
    }

    private static String absolute(String path) {
        return new File(path).getAbsolutePath();
    }

    /** The library reports a missing value by raising; a quiet false is taken the same way. */
    private static boolean hasValue(RegistryKey key, String name) {
        try {
            return key.hasValue(name);
        } catch (RegistryException e) {
            return false;
        }
    }

    private interface Question {
        boolean ask();
    }

    private static String yesNo(Question question) throws Failure {
        try {
            return question.ask() ? "yes" : "no";
        } catch (RegistryException e) {
            throw new Failure(e.getMessage() + ".");
        }
    }

    private void printValue(Key key, String name, String type, String data) {
        out.println();
        out.println(key);
        out.println("    " + shownName(name) + "    " + type + "    " + data);
        out.println();
    }

    private static String shownName(String name) {
        return name.isEmpty() ? "(Default)" : name;
    }

    /** Integers as 0x and lowercase hex, bytes as uppercase hex pairs run together. */
    static String format(Object data) {
        if (data instanceof Integer) {
            return "0x" + Integer.toHexString((Integer) data);
        }
        if (data instanceof byte[]) {
            StringBuilder hex = new StringBuilder();
            for (byte b : (byte[]) data) {
                hex.append(String.format("%02X", b & 0xFF));
            }
            return hex.toString();
        }
        return String.valueOf(data);
    }

    /** Decimal or 0x hex, 0 to 4294967295, as Windows' reg takes REG_DWORD data. */
    static Integer parseDword(String text) throws UsageError {
        long value = -1;
        try {
            if (text.matches("0[xX][0-9a-fA-F]{1,8}")) {
                value = Long.parseLong(text.substring(2), 16);
            } else if (text.matches("[0-9]{1,10}")) {
                value = Long.parseLong(text);
            }
        } catch (NumberFormatException e) {
            value = -1;
        }
        if (text.isEmpty()) {
            value = 0;
        }
        if (value < 0 || value > 0xFFFFFFFFL) {
            throw new UsageError("Invalid syntax. Specify valid numeric value for '/d'.");
        }
        return (int) value;
    }

    private static boolean isHelp(String arg) {
        return arg.equals("/?") || arg.equals("-?");
    }

    private int syntaxError(String verb, String message) {
        err.println("ERROR: " + message);
        err.println("Type \"" + (verb.equals("REG") ? "REG" : "REG " + verb) + " /?\" for usage.");
        return 1;
    }

    /** A key named as ROOT\path, the root long or short in any case. */
    private static final class Key {
        private final RootKey root;
        private final String path;

        private Key(RootKey root, String path) {
            this.root = root;
            this.path = path;
        }

        static Key parse(String text) throws UsageError {
            int slash = text.indexOf('\\');
            String rootName = slash < 0 ? text : text.substring(0, slash);
            String path = slash < 0 ? "" : text.substring(slash + 1);
            while (path.endsWith("\\")) {
                path = path.substring(0, path.length() - 1);
            }
            RootKey root = ROOTS.get(rootName.toUpperCase(Locale.ROOT));
            if (root == null) {
                throw new UsageError("Invalid key name.");
            }
            return new Key(root, path);
        }

        RegistryKey open() {
            return new RegistryKey(root, path);
        }

        @Override
        public String toString() {
            return path.isEmpty() ? root.name() : root.name() + "\\" + path;
        }
    }

    /**
     * A verb's arguments: its switches ({@code /x} or {@code -x}, any case; "x:" takes the next
     * argument) and the rest in order. Anything else starting with '/' is a positional
     * argument, so that absolute file paths pass.
     */
    private static final class Parsed {
        final List<String> positional = new ArrayList<>();
        final Map<String, String> switches = new LinkedHashMap<>();

        static Parsed of(String[] args, String... known) throws UsageError {
            Map<String, Boolean> takesValue = new HashMap<>();
            for (String k : known) {
                takesValue.put(k.replace(":", ""), k.endsWith(":"));
            }
            Parsed parsed = new Parsed();
            for (int i = 0; i < args.length; i++) {
                String arg = args[i];
                String name = arg.length() > 1 && (arg.charAt(0) == '/' || arg.charAt(0) == '-')
                        ? arg.substring(1).toLowerCase(Locale.ROOT) : null;
                Boolean takes = name == null ? null : takesValue.get(name);
                if (takes == null) {
                    parsed.positional.add(arg);
                    continue;
                }
                if (parsed.switches.containsKey(name) || takes && i + 1 >= args.length) {
                    throw new UsageError("Invalid syntax.");
                }
                parsed.switches.put(name, takes ? args[++i] : "");
            }
            return parsed;
        }

        boolean has(String name) {
            return switches.containsKey(name);
        }

        String get(String name) {
            return switches.get(name);
        }
    }

    /** A command line reg does not take; reported with the pointer to the verb's help. */
    static final class UsageError extends Exception {
        private static final long serialVersionUID = 1L;

        UsageError(String message) {
            super(message);
        }
    }

    /** A command that could not be done; reported as "ERROR: message". */
    static final class Failure extends Exception {
        private static final long serialVersionUID = 1L;

        Failure(String message) {
            super(message);
        }
    }
}
