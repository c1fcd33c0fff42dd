/*
 * Writes shell completion scripts for a command tree. The bash script carries the tree itself:
 * CollectBash flattens it into nodes and child patterns, which become two lookup functions, and
 * the program is asked only for values that have a completion function. The zsh, fish and
 * PowerShell scripts are fixed templates filled with the program's name, and they ask the program
 * on each request. Its answer is one candidate per line, closed by a line with a colon and a
 * number whose bits steer the shell. Each generator first adds the default help command to the
 * root.
 */
#include "libs/cli/scripts.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "libs/base/strings.h"

namespace tarvale::cli {
namespace {

// Single-quoted for sh, bash, zsh and fish alike.
std::string ShQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes in sh, so the string is closed, an
      // escaped quote added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The search resumes after the inserted text, so a replacement that contains from is not expanded
// again. from must not be empty: it would match at each position and the loop would not end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Turns the program's name into a prefix that is valid in shell function and variable names:
// my-tool gives __my_tool.
std::string FuncPrefix(const Command& root) {
  std::string name = root.Name();
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return "__" + name;
}

std::string Words(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  quoted.reserve(words.size());
  for (const auto& w : words) quoted.push_back(ShQuote(w));
  return Join(quoted, " ");
}

// One command path and what bash needs to know there; it becomes one branch of the generated _node
// function. value_flags tells the walk which flags swallow the next word, and dynamic_flags is the
// part of them whose values the program can list. Flag names are stored with their dashes, long
// and short forms as separate entries.
struct BashNode {
  std::string path;  // canonical names below the root, blank-separated
  std::vector<std::string> commands, flags, value_flags, dynamic_flags;
  bool dynamic_args = false;
  bool group = false;
};

// Walks up to the root because the completion may be registered on an ancestor. Comparing the
// Flag's address keeps out an ancestor's different flag of the same name.
bool HasFlagCompletion(const Command& cmd, const Flag& flag) {
  for (const Command* p = &cmd; p; p = p->Parent()) {
    if (p->FlagCompletionFunc(flag.Name()) && p->LookupFlag(flag.Name()) == &flag) return true;
  }
  return false;
}

// Visits the tree depth first, adding one node per command and one child entry per sub-command.
// The help flag is added first so that it appears among the merged flags.
void CollectBash(Command& cmd, const std::string& path, std::vector<BashNode>& nodes,
                 std::vector<std::pair<std::string, std::string>>& children) {
  cmd.InitDefaultHelpFlag();
  BashNode node;
  node.path = path;
  node.group = cmd.HasSubCommands();
  node.dynamic_args = static_cast<bool>(cmd.valid_args_function);
  for (const Flag* f : cmd.MergedFlags()) {
    std::vector<std::string> names = {"--" + f->Name()};
    if (!f->Shorthand().empty()) names.push_back("-" + f->Shorthand());
    for (const auto& n : names) {
      if (!f->Hidden()) node.flags.push_back(n);
      // Hidden flags are recorded here although they are not offered: the walk must still skip
      // their values, or it would take one for a sub-command or an argument.
      if (!f->IsBool()) node.value_flags.push_back(n);
      if (!f->IsBool() && HasFlagCompletion(cmd, *f)) node.dynamic_flags.push_back(n);
    }
  }
  std::sort(node.flags.begin(), node.flags.end());
  for (const auto& sub : cmd.Commands()) {
    const std::string sub_path = path.empty() ? sub->Name() : path + " " + sub->Name();
    if (sub->IsAvailableCommand() || sub->IsHelpCommand()) node.commands.push_back(sub->Name());
    // Hidden commands still run when typed, so their arguments complete too.
    std::string patterns = ShQuote(path + "/" + sub->Name());
    // Quoted names joined by a bare "|" form one case pattern in which glob characters stay
    // literal. Under path get, pods with alias po gives 'get/pods'|'get/po', and both lead to "get
    // pods". Aliases therefore need no nodes of their own.
    for (const auto& a : sub->aliases) patterns += "|" + ShQuote(path + "/" + a);
    children.emplace_back(std::move(patterns), sub_path);
  }
  nodes.push_back(std::move(node));
  for (const auto& sub : cmd.Commands()) {
    CollectBash(*sub, path.empty() ? sub->Name() : path + " " + sub->Name(), nodes, children);
  }
}

std::string BashArray(const std::vector<std::string>& items) { return "(" + Words(items) + ")"; }

// Everything but the tree: word reassembly, the walk and the answers.
constexpr const char* kBashBody = R"BASH(
# Offers the words of "$@" that start with $1.
@P@_offer() {
    local want=$1 c
    shift
    for c; do [[ $c == "$want"* ]] && COMPREPLY+=("$c"); done
}

@P@_in() {
    local want=$1 c
    shift
    for c; do [[ $c == "$want" ]] && return 0; done
    return 1
}

@P@_files() {
    compopt -o filenames 2>/dev/null
    local f
    while IFS= read -r f; do COMPREPLY+=("$f"); done < <(compgen -f -- "$1")
}

# Asks the program for the candidates of the current word; $1 is the part of
# it being completed. Candidates are matched here, never expanded, and go
# into the command line quoted: they are the service's text.
@P@_ask() {
    local want=$1 line quoted directive
    local -a lines=()
    while IFS= read -r line; do lines+=("$line"); done \
        < <("$prog" __completeNoDesc "${words[@]}" "$cur" 2>/dev/null)
    ((${#lines[@]})) || return 0
    line=${lines[${#lines[@]}-1]}
    [[ $line == :* ]] || return 0
    directive=${line#:}
    unset 'lines[${#lines[@]}-1]'
    [[ $directive =~ ^[0-9]+$ ]] || return 0
    ((directive & 1)) && return 0
    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        printf -v quoted '%q' "$line"
        [[ $line == "$want"* || $quoted == "$want"* ]] && COMPREPLY+=("$quoted")
    done
    ((directive & 2)) && compopt -o nospace 2>/dev/null
    ((${#COMPREPLY[@]})) && return 0
    if ((directive & 16)); then
        compopt -o filenames 2>/dev/null
        while IFS= read -r line; do COMPREPLY+=("$line"); done < <(compgen -d -- "$want")
    elif ((!(directive & 4))); then
        @P@_files "$want"
    fi
}

@P@_complete() {
    COMPREPLY=()
    local prog=${COMP_WORDS[0]} i w
    [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}
    # bash splits "--flag=value" at the "="; put such words back together.
    local -a words=()
    for ((i = 1; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if ((${#words[@]})) && { [[ $w == "=" && ${words[${#words[@]}-1]} == -* && ${words[${#words[@]}-1]} != *=* ]] ||
            [[ ${COMP_WORDS[i-1]} == "=" && ${words[${#words[@]}-1]} == -*= ]]; }; then
            words[${#words[@]}-1]+=$w
        else
            words+=("$w")
        fi
    done
    local cur=${words[${#words[@]}-1]}
    unset 'words[${#words[@]}-1]'

    local path='' nargs=0 dd=0 skip=0 vflag=''
    for w in "${words[@]}"; do
        if ((skip)); then skip=0; continue; fi
        if ((dd)); then nargs=$((nargs + 1)); continue; fi
        case $w in
        --) dd=1 ;;
        -*=*) ;;
        --?*) @P@_node "$path"; @P@_in "$w" "${@P@_vflags[@]}" && skip=1 vflag=$w ;;
        -?*) @P@_node "$path"; @P@_in "-${w: -1}" "${@P@_vflags[@]}" && skip=1 vflag=-${w: -1} ;;
        *)
            @P@_child "$path" "$w"
            if ((nargs == 0)) && [[ -n $@P@_next ]]; then path=$@P@_next; else nargs=$((nargs + 1)); fi
            ;;
        esac
    done

    @P@_node "$path"
    if ((skip)); then
        if @P@_in "$vflag" "${@P@_dflags[@]}"; then @P@_ask "$cur"; else @P@_files "$cur"; fi
        return 0
    fi
    if ((!dd)) && [[ $cur == -?* ]]; then
        if [[ $cur == -*=* ]]; then
            if @P@_in "${cur%%=*}" "${@P@_dflags[@]}"; then @P@_ask "${cur#*=}"; else @P@_files "${cur#*=}"; fi
        else
            @P@_offer "$cur" "${@P@_flags[@]}"
        fi
        return 0
    fi
    if ((nargs == 0 && @P@_group)); then
        @P@_offer "$cur" "${@P@_cmds[@]}"
    elif ((@P@_dyn)); then
        @P@_ask "$cur"
    elif ((!@P@_group)); then
        @P@_files "$cur"
    fi
    return 0
}
)BASH";

}  // namespace

// The output is a snapshot of the tree: after commands or flags change, the script has to be
// generated again.
void GenBashCompletion(Command& root, std::ostream& out) {
  InitDefaultHelpCommand(root);
  const std::string p = FuncPrefix(root);
  std::vector<BashNode> nodes;
  std::vector<std::pair<std::string, std::string>> children;
  CollectBash(root, "", nodes, children);

  out << "# bash completion for " << root.Name() << "\n"
      << "# Load it in a running shell with: source <(" << root.Name()
      << " completions generate bash)\n\n";
  out << "# The commands, flags and dynamic parts of one command path.\n";
  // _node clears all its variables before the case, so nothing remains from the path looked up
  // before. That is why the loop below can leave out empty lists and false switches.
  out << p << "_node() {\n"
      << "    " << p << "_cmds=() " << p << "_flags=() " << p << "_vflags=() " << p
      << "_dflags=() " << p << "_dyn=0 " << p << "_group=0\n"
      << "    case \"$1\" in\n";
  for (const auto& n : nodes) {
    out << "    " << ShQuote(n.path) << ")\n";
    if (!n.commands.empty()) out << "        " << p << "_cmds=" << BashArray(n.commands) << "\n";
    if (!n.flags.empty()) out << "        " << p << "_flags=" << BashArray(n.flags) << "\n";
    if (!n.value_flags.empty()) out << "        " << p << "_vflags=" << BashArray(n.value_flags) << "\n";
    if (!n.dynamic_flags.empty()) out << "        " << p << "_dflags=" << BashArray(n.dynamic_flags) << "\n";
    if (n.dynamic_args) out << "        " << p << "_dyn=1\n";
    if (n.group) out << "        " << p << "_group=1\n";
    out << "        ;;\n";
  }
  out << "    esac\n}\n\n";
  out << "# The path of the sub-command named $2 (or an alias of it) under path $1.\n";
  out << p << "_child() {\n    case \"$1/$2\" in\n";
  for (const auto& [patterns, path] : children) {
    out << "    " << patterns << ") " << p << "_next=" << ShQuote(path) << " ;;\n";
  }
  // An empty _next tells the walk that the word is no sub-command, so it is counted as an
  // argument.
  out << "    *) " << p << "_next='' ;;\n    esac\n}\n";
  // The body walks the words before the cursor with the two functions above. For "get -n x",
  // _child moves the path from the root to get, _node loads that path's flags, and -n in _vflags
  // makes the walk skip x. Once an argument has been counted, later words are no longer tried as
  // sub-commands. The final path then decides between offering names, asking the program and
  // listing files.
  out << ReplaceAll(kBashBody, "@P@", p);
  out << "\ncomplete -F " << p << "_complete " << root.Name() << "\n";
}

namespace {

// The text starts right after the opening parenthesis because zsh looks for #compdef on a file's
// first line. Colons in a value are escaped since _describe splits value and description at a
// colon: a:b with the description text becomes a\:b:text. Bit 1 gives up, 16 lists directories and
// 8 treats the lines as file extensions; these are settled before candidates are shown. Bit 2
// drops the trailing blank, 32 keeps the program's order and 4 prevents the fallback to files.
constexpr const char* kZsh = R"ZSH(#compdef @NAME@
# zsh completion for @NAME@. Load it with: source <(@NAME@ completions generate zsh)

@F@() {
  local prog=${(Q)words[1]} out line value directive
  local -a lines cands opts
  [[ $prog == '~/'* ]] && prog=$HOME/${prog#'~/'}
  out=$("$prog" __complete "${(@Q)words[2,CURRENT]}" 2>/dev/null) || return 1
  lines=("${(@f)out}")
  [[ ${lines[-1]} == :<-> ]] || return 1
  directive=${lines[-1]#:}
  lines[-1]=()
  (( directive & 1 )) && return 1
  for line in "${lines[@]}"; do
    [[ -z $line ]] && continue
    value=${line%%$'\t'*}
    value=${value//:/\\:}
    if [[ $line == *$'\t'* ]]; then
      cands+=("$value:${line#*$'\t'}")
    else
      cands+=("$value")
    fi
  done
  if (( directive & 16 )); then
    _files -/
    return
  fi
  if (( directive & 8 )); then
    _files -g "*.(${(j:|:)${lines//:/}})"
    return
  fi
  # A flag's value after "=": complete only the part after it.
  [[ $PREFIX == -*=* ]] && compset -P '*='
  (( directive & 2 )) && opts=(-S '')
  if (( ${#cands} )); then
    if (( directive & 32 )); then
      _describe -V -t @NAME@-candidates 'candidates' cands "${opts[@]}"
    else
      _describe -t @NAME@-candidates 'candidates' cands "${opts[@]}"
    fi
    return
  fi
  (( directive & 4 )) && return 1
  _files
}

# Completion needs the completion system; start it when the user has not.
if (( ! $+functions[compdef] )); then
  autoload -Uz compinit && compinit -i
fi
compdef @F@ @NAME@
)ZSH";

// Fish compares candidates with the whole token, so for --out=js the prefix --out= is put back and
// json is printed as --out=json. The -f switch turns off fish's own file completion; the function
// therefore lists directories for bit 16, or paths unless bit 4 is set, when the program returned
// no candidates.
constexpr const char* kFish = R"FISH(# fish completion for @NAME@. Load it with: @NAME@ completions generate fish | source

function @F@
    set -l args (commandline -opc)
    set -l prog $args[1]
    set -e args[1]
    set -l cur (commandline -ct)
    set -l out ($prog __complete $args $cur 2>/dev/null)
    or return
    test (count $out) -gt 0; or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    string match -qr '^[0-9]+$' -- $directive; or return
    set -e out[-1]
    test (math "bitand($directive, 1)") -eq 0; or return
    # A flag's value after "=": fish matches the whole token.
    set -l prefix (string match -r -- '^-[^=]*=' $cur)
    for line in $out
        test -n "$line"; and printf '%s%s\n' "$prefix" $line
    end
    if test (count $out) -eq 0
        if test (math "bitand($directive, 16)") -ne 0
            __fish_complete_directories $cur
        else if test (math "bitand($directive, 4)") -eq 0
            __fish_complete_path $cur
        end
    end
end

complete -c @NAME@ -e
complete -c @NAME@ -f -a '(@F@)'
)FISH";

// The count checks before the slices matter because PowerShell ranges also run downwards: with one
// output line, 0..-1 would return the number line as a candidate. Values with blanks or special
// characters are wrapped in single quotes with inner quotes doubled, so it's becomes 'it''s'. With
// no results, $null lets PowerShell fall back to its file completion, while an empty string,
// returned for bit 4, prevents that.
constexpr const char* kPowerShell = R"PS(# PowerShell completion for @NAME@.
# Load it with: Invoke-Expression (& @NAME@ completions generate powershell | Out-String)

Register-ArgumentCompleter -CommandName '@NAME@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $words = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $program = $words[0]
    $rest = @()
    if ($words.Count -gt 1) { $rest = $words[1..($words.Count - 1)] }
    # The word under the cursor, or an empty one after a blank.
    # Before 7.3, PowerShell drops an empty argument to a native program.
    if ($WordToComplete -eq '') {
        if ($PSVersionTable.PSVersion -ge [version]'7.3') { $rest += '' } else { $rest += '""' }
    }

    $out = @(& $program __complete @rest 2>$null)
    if ($out.Count -eq 0) { return }
    $last = $out[-1]
    if ($last -notmatch '^:(\d+)$') { return }
    $directive = [int]$Matches[1]
    if (($directive -band 1) -ne 0) { return }
    $prefix = ''
    if ($WordToComplete -match '^(-[^=]*=)') { $prefix = $Matches[1] }
    $candidates = @()
    if ($out.Count -gt 1) { $candidates = $out[0..($out.Count - 2)] }
    $results = @()
    foreach ($line in $candidates) {
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $value = $prefix + $parts[0]
        if (-not $value.StartsWith($WordToComplete)) { continue }
        $description = if ($parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $parts[0] }
        $text = $value
        if ($value -match '[\s''"`$&|;(){}<>@,]') { $text = "'" + ($value -replace "'", "''") + "'" }
        if (($directive -band 2) -eq 0) { $text += ' ' }
        $results += [System.Management.Automation.CompletionResult]::new($text, $value, 'ParameterValue', $description)
    }
    if ($results.Count -eq 0 -and ($directive -band 4) -eq 0) { return $null }
    if ($results.Count -eq 0) { return '' }
    $results
}
)PS";

// The function name is cleaned up but @NAME@ gets the name as it is: my-tool gives
// _my_tool_complete and my-tool. Filling @F@ first is harmless, since its text holds only letters,
// digits and underscores and so no placeholder.
std::string Fill(const char* text, const Command& root) {
  std::string name = root.Name();
  std::string f = FuncPrefix(root).substr(1) + "_complete";  // "_tarvale_complete"
  return ReplaceAll(ReplaceAll(text, "@F@", f), "@NAME@", name);
}

}  // namespace

// Only the root's name goes into the text, so a new sub-command needs no new script; the same
// holds for the fish and PowerShell generators.
void GenZshCompletion(Command& root, std::ostream& out) {
  InitDefaultHelpCommand(root);
  out << Fill(kZsh, root);
}

void GenFishCompletion(Command& root, std::ostream& out) {
  InitDefaultHelpCommand(root);
  out << Fill(kFish, root);
}

void GenPowerShellCompletion(Command& root, std::ostream& out) {
  InitDefaultHelpCommand(root);
  out << Fill(kPowerShell, root);
}

}  // namespace tarvale::cli
