package corvane.velto.hux.base.windows.registry.tools;

/** The texts of {@code reg /?} and of each verb's {@code /?}. */
final class Help {
    private static final String KEY_NAME = ""
            + "  KeyName    ROOTKEY\\SubKey\n"
            + "    ROOTKEY  [ HKLM | HKCU | HKCR | HKU | HKCC ], or the long names\n"
            + "             (HKEY_LOCAL_MACHINE, ...), in any case\n"
            + "    SubKey   The full name of a registry key under the selected ROOTKEY.\n";

    static final String REG = ""
            + "\n"
            + "REG Operation [Parameter List]\n"
            + "\n"
            + "  Operation  [ QUERY | ADD | IMPORT | EXPORT | CHECK ]\n"
            + "\n"
            + "Return Code:\n"
            + "\n"
            + "  0 - Successful\n"
            + "  1 - Failed\n"
            + "\n"
            + "For help on a specific operation type:\n"
            + "\n"
            + "  REG Operation /?\n"
            + "\n"
            + "Examples:\n"
            + "\n"
            + "  REG QUERY /?\n"
            + "  REG ADD /?\n"
            + "  REG IMPORT /?\n"
            + "  REG EXPORT /?\n"
            + "  REG CHECK /?\n"
            + "\n"
            + "The registry is the portable one of VureDedovuzuZiv, kept in the file named by\n"
            + "VUREDEDOVUZUZIV_REGISTRY (default $XDG_DATA_HOME/VureDedovuzuZiv/registry.reg).\n";

    static final String QUERY = ""
            + "\n"
            + "REG QUERY KeyName [/v ValueName | /ve]\n"
            + "\n"
            + KEY_NAME
            + "\n"
            + "  /v         Queries for a specific registry key value.\n"
            + "  /ve        Queries for the default value or empty value name (Default).\n"
            + "\n"
            + "  Without /v or /ve, tells whether the key exists, holds values and holds\n"
            + "  subkeys: the library cannot list a key's values or subkeys.\n"
            + "\n"
            + "Examples:\n"
            + "\n"
            + "  REG QUERY HKCU\\Software\\VureDedovuzuZiv\\Demo /v Text\n"
            + "    Displays the value Text of the key.\n"
            + "\n"
            + "  REG QUERY HKCU\\Software\\VureDedovuzuZiv\\Demo /ve\n"
            + "    Displays the default value of the key.\n";

    static final String ADD = ""
            + "\n"
            + "REG ADD KeyName [/v ValueName | /ve] [/t Type] [/d Data] [/f]\n"
            + "\n"
            + KEY_NAME
            + "\n"
            + "  /v         The value name, under the selected Key, to add.\n"
            + "  /ve        adds an empty value name (Default) for the key.\n"
            + "  /t         RegKey data types\n"
            + "             [ REG_SZ | REG_DWORD ]\n"
            + "             If omitted, REG_SZ is assumed.\n"
            + "  /d         The data to assign to the registry ValueName being added;\n"
            + "             REG_DWORD data in decimal or 0x hexadecimal.\n"
            + "  /f         Force overwriting the existing registry entry without prompt.\n"
            + "             Without /f an existing value is only overwritten when the answer\n"
            + "             read from standard input is Yes; no answer leaves it as it is.\n"
            + "\n"
            + "  The key must exist: this registry never creates keys (REG IMPORT can).\n"
            + "\n"
            + "Examples:\n"
            + "\n"
            + "  REG ADD HKCU\\Software\\VureDedovuzuZiv\\Demo /v Count /t REG_DWORD /d 0x2a /f\n"
            + "    Sets the value Count to 42.\n";

    static final String IMPORT = ""
            + "\n"
            + "REG IMPORT FileName\n"
            + "\n"
            + "  FileName  The name of the disk file to import (regedit's .reg format).\n"
            + "\n"
            + "Examples:\n"
            + "\n"
            + "  REG IMPORT examples/demo.reg\n"
            + "    Imports registry entries from the file demo.reg.\n";

    static final String EXPORT = ""
            + "\n"
            + "REG EXPORT KeyName FileName [/y]\n"
            + "\n"
            + KEY_NAME
            + "\n"
            + "  FileName  The name of the disk file to export to (regedit's .reg format).\n"
            + "\n"
            + "  /y        Force overwriting the existing file without prompt.\n"
            + "\n"
            + "Examples:\n"
            + "\n"
            + "  REG EXPORT HKCU\\Software\\VureDedovuzuZiv demo-backup.reg\n"
            + "    Exports all subkeys and values of the key to the file demo-backup.reg.\n";

    static final String CHECK = ""
            + "\n"
            + "REG CHECK [FileName]\n"
            + "\n"
            + "  FileName  The .reg file to check; the portable registry's own file when\n"
            + "            omitted.\n"
            + "\n"
            + "  Prints the first error with its file, line and column (exit code 1), or\n"
            + "  says the file is valid (exit code 0).\n"
            + "\n"
            + "Examples:\n"
            + "\n"
            + "  REG CHECK examples/demo.reg\n";

    private Help() {
    }

    /** The help of a verb given in upper case, or null for a verb reg does not know. */
    static String of(String verb) {
        switch (verb) {
            case "QUERY":
                return QUERY;
            case "ADD":
                return ADD;
            case "IMPORT":
                return IMPORT;
            case "EXPORT":
                return EXPORT;
            case "CHECK":
                return CHECK;
            default:
                return null;
        }
    }
}
