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
                 flushes => 0 };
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
        $cur->{xlast} = $time;
    }
}
pop @blocks if @blocks && !exists $blocks[-1]{next};
die "block-trace: no frames found in $file\n" unless @blocks;

sub ms { sprintf('%7.3f', 1000 * $_[0]) }

printf "%d blocks traced; times in ms from each frame's hand-over\n", scalar @blocks;
print "block  reply pieces (at: bytes)                    last X write  X writes/syncs  drain  next hand-over  (after last reply)\n";
my (@gap, @xwork, @period);
for my $i (0 .. $#blocks) {
    my $b = $blocks[$i];
    next unless @{ $b->{replies} };
    my $t0 = $b->{handover};
    my $lastReply = $b->{replies}[-1][0];
    push @gap, $b->{next} - $lastReply;
    push @period, $b->{next} - $t0;
    push @xwork, $b->{xlast} - $lastReply if $b->{xlast} > $lastReply;
    next unless $i >= $first && $i < $first + $shown;
    my $pieces = join(' ', map { ms($_->[0] - $t0) . ":$_->[1]" } @{ $b->{replies} });
    printf "%5d  %-44s %s  %6d/%d  %6s  %s  (%s)\n", $i, $pieces,
        $b->{xlast} ? ms($b->{xlast} - $t0) : '      -', $b->{xwrites}, $b->{xsyncs},
        $b->{flushes} ? 'yes' : 'no', ms($b->{next} - $t0), ms($b->{next} - $lastReply);
}

sub quantile {
    my ($q, @v) = @_;
    return 0 unless @v;
    @v = sort { $a <=> $b } @v;
    return $v[int($q * $#v + 0.5)];
}
print "\n";
printf "hand-over to next hand-over            median %s ms, 90th percentile %s ms\n",
    ms(quantile(0.5, @period)), ms(quantile(0.9, @period));
printf "last reply byte read to next hand-over median %s ms, 90th percentile %s ms\n",
    ms(quantile(0.5, @gap)), ms(quantile(0.9, @gap));
printf "last reply byte read to last X write   median %s ms, 90th percentile %s ms (%d of %d blocks wrote to X)\n",
    ms(quantile(0.5, @xwork)), ms(quantile(0.9, @xwork)), scalar @xwork, scalar @gap;
