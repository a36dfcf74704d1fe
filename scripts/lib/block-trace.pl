#!/usr/bin/perl
# Reads an `strace -f -ttt` record of stb-downloader during a transfer and prints, per block, when
# its frame was handed to the line, when each piece of the box's reply was read, what the window
# sent to the display server in between, and when the next frame was handed over. Ends with the
# medians and the 90th percentiles of the stretches between.
#
#   perl block-trace.pl STRACE-FILE [FIRST-BLOCK [BLOCKS-SHOWN]]
use strict;
use warnings;

my ($file, $first, $shown) = @ARGV;
$first //= 10;
$shown //= 8;
open(my $in, '<', $file) or die "block-trace: cannot read $file: $!\n";

my ($tty, $x) = (-1, -1);
my $frameLength = 1025;
my (@blocks, $cur, %unfinished);
while (my $line = <$in>) {
    # Calls that the trace splits in two: keep the start and join the rest to it.
    if ($line =~ /^(\d+)\s+(.*)<unfinished \.\.\.>$/) {
        $unfinished{$1} = $2;
        next;
    }
    if ($line =~ /^(\d+)\s+[\d.]+ <\.\.\. \w+ resumed>(.*)$/ && exists $unfinished{$1}) {
        $line = "$1 " . delete($unfinished{$1}) . $2;
    }
    next unless $line =~ /^(\d+)\s+([\d.]+) (\w+)\((\d+)?(.*)$/;
    my ($time, $call, $fd, $rest) = ($2, $3, $4 // -1, $5);
    if ($call eq 'openat' && $rest =~ m{"(/dev/[^"]+)".*= (\d+)$}) {
        $tty = $2 if $1 !~ /null|urandom|shm/;
        next;
    }
    if ($call eq 'connect' && $rest =~ /X11-unix/) {
        $x = $fd;
        next;
    }
    my ($result) = $rest =~ /= (-?\d+)/;
    $result //= -1;
    if ($fd == $tty && $call eq 'writev' && $result == $frameLength) {
        $cur = { handover => $time, replies => [], xwrites => 0, xsyncs => 0, xlast => 0,
                 xfirst => 0, flushes => 0 };
        $blocks[-1]{next} = $time if @blocks;
        push @blocks, $cur;
        next;
    }
    next unless $cur;
    if ($fd == $tty && $call eq 'read' && $result > 0) {
        push @{ $cur->{replies} }, [$time, $result];
    } elsif ($fd == $tty && $call eq 'ioctl' && $rest =~ /TCFLSH/) {
        $cur->{flushes}++;
        $cur->{flush} = $time;
    } elsif ($fd == $x && ($call eq 'writev' || $call eq 'sendmsg') && $result > 0) {
        $cur->{xwrites}++;
        # A four-byte request of opcode 43 asks the server for the input focus: Qt's way of
        # waiting until the server has done everything asked before.
        $cur->{xsyncs}++ if $rest =~ /iov_base="\+\\0\\1\\0"/;
        $cur->{xfirst} ||= $time;
        $cur->{xlast} = $time;
    }
}
pop @blocks if @blocks && !exists $blocks[-1]{next};
die "block-trace: no frames found in $file\n" unless @blocks;

sub ms { sprintf('%7.3f', 1000 * $_[0]) }

printf "%d blocks traced; times in ms from each frame's hand-over\n", scalar @blocks;
print "block  reply pieces (at: bytes)           X writes/syncs  first, last X write  drain  next hand-over  (after last reply)\n";
my (@gap, @period, @xDuringLine, @xAfterReply);
for my $i (0 .. $#blocks) {
    my $b = $blocks[$i];
    next unless @{ $b->{replies} };
    my $t0 = $b->{handover};
    my $lastReply = $b->{replies}[-1][0];
    push @gap, $b->{next} - $lastReply;
    push @period, $b->{next} - $t0;
    # The window's work for the block before ends either while this frame is on the line (before
    # its reply) or after the reply, on the way to the next hand-over.
    if ($b->{xlast}) {
        if ($b->{xlast} < $b->{replies}[0][0]) {
            push @xDuringLine, $b->{xlast} - $t0;
        } else {
            push @xAfterReply, $b->{xlast} - $lastReply;
        }
    }
    next unless $i >= $first && $i < $first + $shown;
    my $pieces = join(' ', map { ms($_->[0] - $t0) . ":$_->[1]" } @{ $b->{replies} });
    printf "%5d  %-34s %6d/%d  %s %s  %6s  %s  (%s)\n", $i, $pieces, $b->{xwrites}, $b->{xsyncs},
        $b->{xfirst} ? ms($b->{xfirst} - $t0) : '      -', $b->{xlast} ? ms($b->{xlast} - $t0) : '      -',
        $b->{flushes} ? 'yes' : 'no', ms($b->{next} - $t0), ms($b->{next} - $lastReply);
}

sub quantile {
    my ($q, @v) = @_;
    return 0 unless @v;
    @v = sort { $a <=> $b } @v;
    return $v[int($q * $#v + 0.5)];
}
sub line {
    my ($what, @v) = @_;
    printf "%-52s median %s ms, 90th percentile %s ms (%d blocks)\n", $what,
        ms(quantile(0.5, @v)), ms(quantile(0.9, @v)), scalar @v;
}
print "\n";
line('hand-over to next hand-over', @period);
line('last reply byte read to next hand-over', @gap);
line('window done before the reply: its last X write at', @xDuringLine);
line('window done after the reply: last X write after it', @xAfterReply);
