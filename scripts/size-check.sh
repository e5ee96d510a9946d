#!/usr/bin/env bash
# Fails when a source file under src/ is longer than 800 lines, or a function in the fit, predict
# or interface folders is longer than 150 lines (from the line its header starts on to the line of
# its closing brace; lambdas and local classes count toward the function that holds them).
# Usage: size-check.sh [src dir]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)/src}"
[ -d "$root" ] || { echo "no source folder at $root" >&2; exit 2; }

# Files allowed past the file limit while a split is under way; keep it empty otherwise.
# SIZE_CHECK_ALLOW (space-separated paths under src/) adds to it for one run.
allowed_long_files=(${SIZE_CHECK_ALLOW:-})

cd "$root"
find . -path ./build-rpkg -prune -o -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.h' -o -name '*.hpp' \) -print |
  sed 's|^\./||' | LC_ALL=C sort |
  ALLOWED="${allowed_long_files[*]}" perl -e '
use strict;
use warnings;
my ($max_file, $max_fn) = (800, 150);
my %allowed = map { $_ => 1 } split " ", ($ENV{ALLOWED} // "");
my $bad = 0;

# Comments, string and character literals and preprocessor lines become blanks; newlines stay so
# that offsets still map to lines.
sub code_only {
  my ($s) = @_;
  my $out = "";
  my $n = length $s;
  my $i = 0;
  my $line_start = 1;
  while ($i < $n) {
    my $c = substr($s, $i, 1);
    my $two = substr($s, $i, 2);
    if ($line_start && $c eq "#") {
      while ($i < $n) {
        my $d = substr($s, $i, 1);
        if ($d eq "\n") {
          last unless substr($out, -8) =~ /\\[ \t]*\z/;
          $out .= "\n"; $i++; next;
        }
        $out .= ($d eq "\\") ? "\\" : " ";
        $i++;
      }
      next;
    }
    if ($c ne " " && $c ne "\t" && $c ne "\n") { $line_start = 0; }
    if ($c eq "\n") { $line_start = 1; $out .= "\n"; $i++; next; }
    if ($two eq "//") {
      while ($i < $n && substr($s, $i, 1) ne "\n") { $out .= " "; $i++; }
      next;
    }
    if ($two eq "/*") {
      my $end = index($s, "*/", $i + 2);
      $end = $n - 2 if $end < 0;
      my $text = substr($s, $i, $end + 2 - $i);
      $text =~ s/[^\n]/ /g;
      $out .= $text; $i = $end + 2;
      next;
    }
    if ($c eq "\"" && substr($out, -4) =~ /(?:^|[^A-Za-z0-9_])(?:u8|u|U|L)?R\z/ && substr($s, $i, 20) =~ /\A"([^()\\\s]{0,16})\(/) {
      my $close = ")" . $1 . "\"";
      my $end = index($s, $close, $i + 2 + length $1);
      $end = $n - length $close if $end < 0;
      my $text = substr($s, $i, $end + length($close) - $i);
      $text =~ s/[^\n]/ /g;
      $out .= $text; $i = $end + length $close;
      next;
    }
    if ($c eq "\x27" && substr($out, -64) =~ /(?:^|[^A-Za-z0-9_.])[0-9][A-Za-z0-9_.\x27]*\z/) {
      $out .= " "; $i++;    # a digit separator
      next;
    }
    if ($c eq "\"" || $c eq "\x27") {
      $out .= " "; $i++;
      while ($i < $n) {
        my $d = substr($s, $i, 1);
        if ($d eq "\\") { $out .= "  "; $i += 2; next; }
        if ($d eq "\n") { last; }
        $out .= " "; $i++;
        last if $d eq $c;
      }
      next;
    }
    $out .= $c; $i++;
  }
  return $out;
}

# The text of a header with everything inside parentheses, brackets and template argument lists
# of a leading "template <...>" removed.
sub top_level {
  my ($h) = @_;
  1 while $h =~ s/\([^()]*\)/\x01/;
  1 while $h =~ s/\btemplate\s*<[^<>]*>/ /;
  1 while $h =~ s/\btemplate\s*<([^<>]*<[^<>]*>)*[^<>]*>/ /;
  $h =~ s/\[\[.*?\]\]/ /g;
  $h =~ s/\x01/()/g;
  return $h;
}

sub kind_of {
  my ($header) = @_;
  my $t = top_level($header);
  $t =~ s/^\s+//;
  $t =~ s/^(?:(?:public|private|protected)\s*:\s*)+//;
  return "scope" if $t =~ /^(?:inline\s+)?namespace\b/ || $t =~ /^extern\s*$/;
  return "scope" if $t =~ /^(?:typedef\s+)?(?:class|struct|union|enum)\b/ && $t !~ /\(\)\s*(?:const\s*)?\z/;
  return "other" unless $t =~ /\(\)/;
  (my $eq = $t) =~ s/\boperator\s*\S+?\s*\(\)/ f() /g;
  return "function" if $t =~ /\]\s*(?:\(\))?[^=]*\z/ && $t =~ /=\s*\[/;    # a lambda at file scope
  return "other" if $eq =~ /(?<![=!<>])=(?!=)/;
  return "function";
}

sub line_of {
  my ($lines, $pos) = @_;
  my ($lo, $hi) = (0, $#$lines);
  while ($lo < $hi) {
    my $mid = int(($lo + $hi + 1) / 2);
    if ($lines->[$mid] <= $pos) { $lo = $mid } else { $hi = $mid - 1 }
  }
  return $lo + 1;
}

# Offset of the brace that closes the one at $pos, or undef.
sub close_of {
  my ($code, $pos) = @_;
  my $depth = 0;
  my $n = length $code;
  for (my $i = $pos; $i < $n; $i++) {
    my $c = substr($code, $i, 1);
    if ($c eq "{") { $depth++ }
    elsif ($c eq "}") { $depth--; return $i if $depth == 0 }
  }
  return undef;
}

sub name_of {
  my ($header) = @_;
  my $t = $header;
  $t =~ s/\s+/ /g;
  return "lambda" if $t =~ /=\s*\[/;
  if ($t =~ /((?:[A-Za-z_~][A-Za-z0-9_]*(?:<[^()]*?>)?\s*::\s*)*(?:operator\s*[^\s(]+|operator\s*\(\s*\)|~?[A-Za-z_][A-Za-z0-9_]*))\s*\(/) {
    (my $name = $1) =~ s/\s+//g;
    return $name;
  }
  return "function";
}

# Walks one scope (file, namespace, class) from $pos to its closing brace; returns the offset
# after it. Function bodies are measured and jumped over; other braces are skipped whole.
sub walk {
  my ($file, $code, $lines, $pos, $check_fns) = @_;
  my $n = length $code;
  my $hstart = $pos;
  my $paren = 0;
  while ($pos < $n) {
    my $c = substr($code, $pos, 1);
    if ($c eq "(") { $paren++; $pos++; next }
    if ($c eq ")") { $paren-- if $paren > 0; $pos++; next }
    if ($paren > 0) {
      if ($c eq "{") { my $e = close_of($code, $pos); return $n unless defined $e; $pos = $e + 1; next }
      $pos++; next;
    }
    if ($c eq ";") { $pos++; $hstart = $pos; next }
    if ($c eq "}") { return $pos + 1 }
    if ($c eq ":" && substr($code, $pos + 1, 1) ne ":" && substr($code, $pos - 1, 1) ne ":"
        && substr($code, $hstart, $pos - $hstart) =~ /^\s*(?:public|private|protected)\s*\z/) {
      $pos++; $hstart = $pos; next;
    }
    if ($c eq "{") {
      my $header = substr($code, $hstart, $pos - $hstart);
      my $top = top_level($header);
      # A brace initialiser of a member in a constructor'"'"'s initialiser list belongs to the header.
      if ($top =~ /\(\)\s*(?:noexcept\s*)?:(?!:)/ && $header =~ /[A-Za-z0-9_>]\s*\z/) {
        my $e = close_of($code, $pos); return $n unless defined $e;
        $pos = $e + 1; next;
      }
      my $kind = kind_of($header);
      if ($kind eq "scope") {
        $pos = walk($file, $code, $lines, $pos + 1, $check_fns);
        $hstart = $pos;
        next;
      }
      my $e = close_of($code, $pos);
      unless (defined $e) { print "$file: unbalanced braces\n"; $bad = 1; return $n }
      if ($kind eq "function" && $check_fns) {
        $header =~ /\S/g;
        my $first = line_of($lines, $hstart + pos($header) - 1);
        my $last = line_of($lines, $e);
        my $len = $last - $first + 1;
        if ($len > $max_fn) {
          printf "%s:%d: %s is %d lines (at most %d)\n", $file, $first, name_of($header), $len, $max_fn;
          $bad = 1;
        }
      }
      $pos = $e + 1;
      $hstart = $pos;
      next;
    }
    $pos++;
  }
  return $pos;
}

while (my $file = <STDIN>) {
  chomp $file;
  open(my $fh, "<", $file) or die "$file: $!";
  local $/;
  my $text = <$fh>;
  close $fh;
  my $count = () = $text =~ /\n/g;
  if ($count > $max_file && !$allowed{$file}) {
    printf "%s: %d lines (at most %d)\n", $file, $count, $max_file;
    $bad = 1;
  }
  next unless $file =~ m{^(?:engine/fit|engine/predict|interface)/};
  my $code = code_only($text);
  my @lines = (0);
  while ($code =~ /\n/g) { push @lines, pos($code) }
  my $pos = 0;
  while ($pos < length $code) {
    $pos = walk($file, $code, \@lines, $pos, 1);
  }
}
exit $bad;
'
