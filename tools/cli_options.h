// The command-line tools' one argument loop: "-v"/"--verbose" anywhere
// before "--", "--NAME" options (those that take a value read it from the
// next argument, or with inline_values also as "--NAME=VALUE"), "--" ending
// the options, and everything else an operand.
#pragma once

#include <initializer_list>
#include <string>

struct CliOption {
    const wchar_t *name;
    bool takes_value;
};

// Walks argv: operand(arg) for each operand, option(name, value) for each
// known option, verbose set by -v. Each callback returns -1 to go on or the
// tool's exit status to stop at; an unknown option or a missing value stops
// with usage_error(what). -1 when every argument was taken.
template <class Operand, class Option, class UsageError>
int walk_arguments(int argc, wchar_t **argv, std::initializer_list<CliOption> options, bool inline_values,
                   bool &verbose, Operand operand, Option option, UsageError usage_error)
{
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        std::wstring arg = argv[i];
        if (!options_done && (arg == L"-v" || arg == L"--verbose")) {
            verbose = true;
            continue;
        }
        if (options_done || arg.size() < 2 || arg.compare(0, 2, L"--") != 0) {
            int status = operand(arg);
            if (status >= 0)
                return status;
            continue;
        }
        if (arg == L"--") {
            options_done = true;
            continue;
        }
        std::wstring name = arg, value;
        size_t eq = inline_values ? arg.find(L'=') : std::wstring::npos;
        bool inline_value = eq != std::wstring::npos;
        if (inline_value) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const CliOption *known = nullptr;
        for (const CliOption &o : options)
            if (name == o.name)
                known = &o;
        if (!known || (inline_value && !known->takes_value))
            return usage_error(L"unknown option '" + name + L"'");
        if (known->takes_value && !inline_value) {
            if (i + 1 >= argc)
                return usage_error(L"option '" + name + L"' needs a value");
            value = argv[++i];
        }
        int status = option(name, value);
        if (status >= 0)
            return status;
    }
    return -1;
}
