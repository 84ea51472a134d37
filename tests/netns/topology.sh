#!/usr/bin/env bash
# Network namespaces for the peer-to-peer path tests: the Admin and the Agent
# on one link, or each behind a NAT router with an "internet" between them.
# Every address is a documentation or private range and lives only inside
# namespaces named PREFIX-<role>, so topologies with different prefixes
# never meet.
#
#   topology.sh up PREFIX KIND [--nat-admin MODE] [--nat-agent MODE] [--tun]
#                  [--relay-tun]
#   topology.sh down PREFIX        deletes PREFIX-*; safe to repeat
#   topology.sh nat PREFIX ROLE MODE
#                                  replaces the NAT mode of ROLE (nat-admin or
#                                  nat-agent) at once, also for the flows it
#                                  already carries
#   topology.sh ends PREFIX        "NS DEV NS DEV": the two ends of the Agent's link
#   topology.sh relay-ends PREFIX  "NS DEV NS DEV": the two ends of the relay's link
#                                  (--relay-tun)
#   topology.sh loss PREFIX PERCENT
#                                  drops PERCENT of the packets leaving either end of
#                                  the Agent's link ($BRANTEL_NETNS_LOSS loads the
#                                  classifier); 0 removes it
#   topology.sh drops PREFIX ROLE  packets dropped so far: ROLE nat-admin or nat-agent
#                                  (the NAT's UDP filter) or link (the loss classifier)
#   topology.sh private PREFIX ROLE
#                                  UDP datagrams that arrived at ROLE (nat-admin or
#                                  nat-agent) from its LAN for a private address
#                                  off that LAN
#   topology.sh sweep RUN [--check]
#                                  deletes the namespaces of this run's test processes
#                                  that have ended ("brt<RUN>-<pid>-..."); with --check
#                                  fails if any. RUN (letters and digits) names one
#                                  build's tests, so another build's are never touched.
#
# KIND:
#   link  admin and agent on one link: 198.51.100.1 and .2/24, 3fff:0:0:1::1 and ::2/64
#   nat   admin 198.51.100.2/24 behind nat-admin (public 203.0.113.10), agent
#         192.0.2.2/24 behind nat-agent (public 203.0.113.20); the internet namespace
#         holds 203.0.113.1 and 203.0.113.2 on the shared segment, and an off-path
#         host (offpath, 203.0.113.66) sits on it too. IPv4 only.
#   ipv6  as nat, and both sites are also routed natively over IPv6 (admin
#         3fff:0:0:a::2, agent 3fff:0:0:b::2, internet 3fff:0:0:100::1, offpath
#         3fff:0:0:100::66); the NATs
#         default to udp-drop, so only IPv6 carries UDP between the sites.
#   private as nat, but both sites are private LANs: admin 192.168.1.2/24 behind
#         nat-admin (192.168.1.1), agent 10.0.0.2/24 behind nat-agent (10.0.0.1),
#         and a second device, agent2 10.0.1.2/24, behind the same nat-agent
#         (10.0.1.1 on its lan1). IPv4 only.
# NAT MODE (IPv4, per site; TCP is always masqueraded so a relay in the internet
# namespace stays reachable):
#   masquerade  endpoint-independent mapping: the source port is kept when free
#   symmetric   every new UDP flow gets the next port of 20000..20255 (and round
#               again), so a second destination sees the first one's port plus one
#   random      every new UDP flow gets a random port
#   udp-drop    UDP is dropped both ways
#   quic-drop   UDP passes only when it carries the STUN magic cookie
#               0x2112A442 at byte 4 of its payload
#   forwarded   masquerade, and UDP to the ICE ports 8501..8599 of the public
#               address is forwarded to the site's host (LAN .2) whoever sent it:
#               a port-forwarded (full-cone) router
#   unfiltered  masquerade, but UDP from outside to the router's own address is
#               not dropped: it reaches the router, which creates a flow for it
#               (see nat_rules)
# --tun makes the Agent's link two TUN devices, named as the veth ends would
# be ("topology.sh ends" names them), that carry nothing until
# brantel-test-delay joins them.
# --relay-tun (link only) adds a namespace "relay" for a relay of its own:
# 203.0.113.1/24 on its up0, joined to the admin's rl0 (203.0.113.10/24) by
# two more TUN devices for a second brantel-test-delay ("topology.sh
# relay-ends" names them). The admin routes between its two links, so the
# relay's traffic with the Agent crosses the relay's link twice and the
# Agent's link once.
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin

die() { echo "topology: $*" >&2; exit 1; }

ns_of() { echo "$1-$2"; }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

namespaces_of() {
  local prefix=$1
  ip netns list | awk '{print $1}' | grep -E "^${prefix//./\\.}-" || true
}

# A topology is described first and made afterwards with one "ip -batch"
# per namespace and phase: starting a process costs more than the work.
order=()                 # namespaces in the order made
declare -A links=()      # per namespace: devices to make (first phase)
declare -A conf=()       # per namespace: everything else (second phase)
declare -A sysctls=()    # per namespace
declare -A mac=()        # "ns dev" -> link-layer address (veth and bridge only)
declare -A addrs=()      # "ns dev" -> its addresses
pairs=()                 # "ns dev ns dev": neighbours on one segment
nlinks=0

add_ns() {
  order+=("$1")
  # No router solicitations or address autoconfiguration: every address is
  # set here, so a test sees exactly these.
  sysctls[$1]="net.ipv6.conf.all.accept_ra=0 net.ipv6.conf.default.accept_ra=0 net.ipv6.conf.all.autoconf=0 net.ipv6.conf.default.autoconf=0"
  conf[$1]+="link set lo up"$'\n'
}

forwarding() { sysctls[$1]+=" net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1"; }

# link NS_A DEV_A NS_B DEV_B [tun]: a veth pair with fixed addresses, or two
# TUN devices.
link() {
  local a=$1 da=$2 b=$3 db=$4 kind=${5:-veth}
  nlinks=$((nlinks + 1))
  if [ "$kind" = tun ]; then
    links[$a]+="tuntap add dev $da mode tun"$'\n'
    links[$b]+="tuntap add dev $db mode tun"$'\n'
  else
    mac["$a $da"]=$(printf '02:b7:00:00:%02x:01' "$nlinks")
    mac["$b $db"]=$(printf '02:b7:00:00:%02x:02' "$nlinks")
    links[$a]+="link add $da address ${mac["$a $da"]} type veth peer name $db address ${mac["$b $db"]} netns $b"$'\n'
    pairs+=("$a $da $b $db")
  fi
  conf[$a]+="link set $da up"$'\n'
  conf[$b]+="link set $db up"$'\n'
}

addr() {
  local nodad=""
  if [[ $3 == *:* ]]; then nodad=nodad; fi
  conf[$1]+="addr add $3 dev $2 $nodad"$'\n'
  addrs["$1 $2"]+=" ${3%/*}"
}

route() { local ns=$1; shift; conf[$ns]+="$*"$'\n'; }

# Every neighbour on a veth link or the bridge is known for good: no
# neighbour discovery runs, so no first packet waits for a retransmitted
# solicitation and the loss classifier meets only the tests' own packets.
# (TUN links have no neighbours.)
pin() {
  local ns=$1 dev=$2 peer=$3 peer_dev=$4 a
  for a in ${addrs["$peer $peer_dev"]:-}; do
    conf[$ns]+="neigh replace $a lladdr ${mac["$peer $peer_dev"]} dev $dev nud permanent"$'\n'
  done
}

make_all() {
  local ns pair
  for pair in "${pairs[@]}"; do
    set -- $pair
    pin "$1" "$2" "$3" "$4"
    pin "$3" "$4" "$1" "$2"
  done
  for ns in "${order[@]}"; do ip netns add "$ns"; done
  for ns in "${order[@]}"; do
    # shellcheck disable=SC2086
    in_ns "$ns" sysctl -qw ${sysctls[$ns]}
  done
  for ns in "${order[@]}"; do
    if [ -n "${links[$ns]:-}" ]; then printf '%s' "${links[$ns]}" | ip -n "$ns" -batch -; fi
  done
  for ns in "${order[@]}"; do printf '%s' "${conf[$ns]}" | ip -n "$ns" -batch -; done
}

# nat_rules MODE PUBLIC LAN: the router's whole table, LAN its site's /24
# (three octets).
nat_rules() {
  local mode=$1 public=$2 lan=$3
  echo "table inet brantel {"
  echo "  counter dropped {}"
  echo "  counter private {}"
  # What the site's hosts send toward private addresses that are not on
  # their own LAN: such a datagram can reach nobody it was meant for.
  echo "  chain prerouting {"
  echo "    type filter hook prerouting priority raw; policy accept;"
  echo "    iifname \"lan*\" meta l4proto udp ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 } ip daddr != $lan.0/24 counter name private"
  echo "  }"
  echo "  chain forward {"
  echo "    type filter hook forward priority filter; policy accept;"
  case $mode in
    udp-drop) echo "    meta nfproto ipv4 meta l4proto udp counter name dropped drop" ;;
    quic-drop)
      # A datagram too short to hold the cookie is not STUN either.
      echo "    meta nfproto ipv4 meta l4proto udp udp length < 28 counter name dropped drop"
      echo "    meta nfproto ipv4 meta l4proto udp @th,96,32 != 0x2112a442 counter name dropped drop" ;;
  esac
  echo "  }"
  # Nothing on the router itself answers UDP from outside: such datagrams
  # are dropped before conntrack confirms a flow for them, as a home router
  # does. Otherwise a peer's early check would leave a flow toward the
  # router that clashes with the mapping of the local host's own answer,
  # which then gets another port and the punched hole misses: the
  # unfiltered mode keeps exactly that.
  echo "  chain input {"
  echo "    type filter hook input priority filter; policy accept;"
  if [ "$mode" != unfiltered ]; then echo "    iifname \"wan0\" meta l4proto udp drop"; fi
  echo "  }"
  if [ "$mode" = forwarded ]; then
    echo "  chain prerouting-nat {"
    echo "    type nat hook prerouting priority dstnat; policy accept;"
    echo "    iifname \"wan0\" ip daddr $public udp dport 8501-8599 dnat ip to $lan.2"
    echo "  }"
  fi
  echo "  chain postrouting {"
  echo "    type nat hook postrouting priority srcnat; policy accept;"
  case $mode in
    symmetric)
      # A map, not "numgen ... offset": nft would store numgen's host-order
      # number into the port unconverted.
      local i ports=""
      for ((i = 0; i < 256; i++)); do ports+="${ports:+, }$i : $((20000 + i))"; done
      echo "    oifname \"wan0\" meta nfproto ipv4 meta l4proto udp snat ip to $public : numgen inc mod 256 map { $ports }" ;;
    random) echo "    oifname \"wan0\" meta nfproto ipv4 meta l4proto udp masquerade to :1024-65535 fully-random" ;;
  esac
  echo "    oifname \"wan0\" meta nfproto ipv4 masquerade"
  echo "  }"
  echo "}"
}

check_mode() {
  case $1 in
    masquerade|symmetric|random|udp-drop|quic-drop|forwarded|unfiltered) ;;
    *) die "unknown NAT mode \"$1\"" ;;
  esac
}

up_link() {
  local p=$1 tun=$2 relay_link=$3 admin agent relay
  admin=$(ns_of "$p" admin) agent=$(ns_of "$p" agent)
  add_ns "$admin"; add_ns "$agent"
  link "$admin" up0 "$agent" up0 "$tun"
  addr "$admin" up0 198.51.100.1/24; addr "$admin" up0 3fff:0:0:1::1/64
  addr "$agent" up0 198.51.100.2/24; addr "$agent" up0 3fff:0:0:1::2/64
  if [ "$relay_link" = yes ]; then
    relay=$(ns_of "$p" relay)
    add_ns "$relay"
    forwarding "$admin"
    link "$admin" rl0 "$relay" up0 tun
    addr "$admin" rl0 203.0.113.10/24
    addr "$relay" up0 203.0.113.1/24
    route "$relay" route add default dev up0
    route "$agent" route add 203.0.113.0/24 via 198.51.100.1
  fi
  make_all
}

# site PREFIX ROLE LAN4 PUBLIC4 MODE IPV6_NET IPV6_WAN_LAST LINK_KIND
site() {
  local p=$1 role=$2 lan=$3 public=$4 mode=$5 net6=$6 wan6=$7 kind=$8
  local host router inet
  host=$(ns_of "$p" "$role") router=$(ns_of "$p" "nat-$role") inet=$(ns_of "$p" internet)
  add_ns "$host"; add_ns "$router"
  forwarding "$router"
  link "$host" up0 "$router" lan0 "$kind"
  link "$router" wan0 "$inet" "nat-$role"
  conf[$inet]+="link set nat-$role master br0"$'\n'
  addr "$host" up0 "$lan.2/24"
  route "$host" route add default via "$lan.1"
  addr "$router" lan0 "$lan.1/24"
  addr "$router" wan0 "$public/24"
  if [ -n "$net6" ]; then
    addr "$host" up0 "$net6::2/64"
    route "$host" route add ::/0 via "$net6::1"
    addr "$router" lan0 "$net6::1/64"
    addr "$router" wan0 "3fff:0:0:100::$wan6/64"
    route "$router" route add ::/0 via 3fff:0:0:100::1
    route "$inet" route add "$net6::/64" via "3fff:0:0:100::$wan6"
  fi
}

up_nat() {
  local p=$1 tun=$2 ipv6=$3 mode_admin=$4 mode_agent=$5 lan_admin=$6 lan_agent=$7 inet admin_nat agent_nat
  inet=$(ns_of "$p" internet) admin_nat=$(ns_of "$p" nat-admin) agent_nat=$(ns_of "$p" nat-agent)
  add_ns "$inet"
  forwarding "$inet"
  # Without snooping the bridge floods multicast to every port, also before
  # a port has announced its groups; its own address is fixed so that the
  # neighbours can be pinned.
  mac["$inet br0"]=02:b7:00:00:ff:01
  links[$inet]+="link add br0 address ${mac["$inet br0"]} type bridge mcast_snooping 0"$'\n'
  conf[$inet]+="link set br0 up"$'\n'
  addr "$inet" br0 203.0.113.1/24
  addr "$inet" br0 203.0.113.2/24
  local six_a="" six_b=""
  if [ "$ipv6" = yes ]; then
    addr "$inet" br0 3fff:0:0:100::1/64
    six_a=3fff:0:0:a six_b=3fff:0:0:b
  fi
  site "$p" admin "$lan_admin" 203.0.113.10 "$mode_admin" "$six_a" 10 veth
  site "$p" agent "$lan_agent" 203.0.113.20 "$mode_agent" "$six_b" 20 "$tun"
  if [ "$lan_agent" = 10.0.0 ]; then
    # A second device behind the Agent's NAT, on a LAN port of its own.
    local agent2
    agent2=$(ns_of "$p" agent2)
    add_ns "$agent2"
    link "$agent2" up0 "$agent_nat" lan1
    addr "$agent2" up0 10.0.1.2/24
    route "$agent2" route add default via 10.0.1.1
    addr "$agent_nat" lan1 10.0.1.1/24
  fi
  # An off-path host on the internet's segment: it sees none of the sites'
  # traffic but can send anything, forged source addresses included.
  local offpath
  offpath=$(ns_of "$p" offpath)
  add_ns "$offpath"
  link "$offpath" up0 "$inet" offpath
  conf[$inet]+="link set offpath master br0"$'\n'
  addr "$offpath" up0 203.0.113.66/24
  if [ "$ipv6" = yes ]; then
    addr "$offpath" up0 3fff:0:0:100::66/64
    route "$offpath" route add 3fff:0:0:a::/64 via 3fff:0:0:100::10
    route "$offpath" route add 3fff:0:0:b::/64 via 3fff:0:0:100::20
  fi
  # The uplinks are one segment with the internet's bridge, not links to
  # their veth peers.
  local up member
  pairs=("${pairs[@]/"$admin_nat wan0 $inet nat-admin"/"$admin_nat wan0 $inet br0"}")
  pairs=("${pairs[@]/"$agent_nat wan0 $inet nat-agent"/"$agent_nat wan0 $inet br0"}")
  pairs=("${pairs[@]/"$offpath up0 $inet offpath"/"$offpath up0 $inet br0"}")
  local uplinks=("$admin_nat wan0" "$agent_nat wan0" "$offpath up0")
  for up in 0 1 2; do
    for member in $(seq $((up + 1)) 2); do pairs+=("${uplinks[$up]} ${uplinks[$member]}"); done
  done
  make_all
  nat_rules "$mode_admin" 203.0.113.10 "$lan_admin" | in_ns "$admin_nat" nft -f -
  nat_rules "$mode_agent" 203.0.113.20 "$lan_agent" | in_ns "$agent_nat" nft -f -
}

# A router's public address and LAN (three octets), read back from its
# devices.
router_addresses() {
  local ns=$1 public lan
  public=$(ip -n "$ns" -4 -o addr show dev wan0 | awk '{ sub(/\/.*/, "", $4); print $4; exit }')
  lan=$(ip -n "$ns" -4 -o addr show dev lan0 | awk '{ sub(/\.[0-9]+\/.*/, "", $4); print $4; exit }')
  [ -n "$public" ] && [ -n "$lan" ] || die "$ns is no NAT router"
  echo "$public $lan"
}

# The new table replaces the old one in one transaction. Its filters act on
# every packet, so a flow already mapped is dropped at once too; mappings
# already made stay as they were.
cmd_nat() {
  local p=$1 role=$2 mode=$3 ns public lan
  case $role in nat-admin|nat-agent) ;; *) die "unknown role \"$role\"" ;; esac
  check_mode "$mode"
  ns=$(ns_of "$p" "$role")
  read -r public lan <<<"$(router_addresses "$ns")"
  { echo "table inet brantel {}"; echo "delete table inet brantel"; nat_rules "$mode" "$public" "$lan"; } |
    in_ns "$ns" nft -f -
}

# The Agent's own link: the one that --tun, loss and the delay act on.
ends() {
  local p=$1
  if ip netns list | awk '{print $1}' | grep -qx "$(ns_of "$p" nat-agent)"; then
    echo "$(ns_of "$p" agent) up0 $(ns_of "$p" nat-agent) lan0"
  else
    echo "$(ns_of "$p" agent) up0 $(ns_of "$p" admin) up0"
  fi
}

relay_ends() {
  local p=$1
  ip netns list | awk '{print $1}' | grep -qx "$(ns_of "$p" relay)" || die "$p has no relay link"
  echo "$(ns_of "$p" admin) rl0 $(ns_of "$p" relay) up0"
}

down() {
  local p=$1 ns pid
  for ns in $(namespaces_of "$p"); do
    # A process left inside would keep the namespace alive, unseen.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}

cmd_up() {
  local p=$1 kind=$2; shift 2
  local tun=veth relay_link=no mode_admin="" mode_agent=""
  while (($#)); do
    case $1 in
      --nat-admin) mode_admin=$2; shift 2 ;;
      --nat-agent) mode_agent=$2; shift 2 ;;
      --tun) tun=tun; shift ;;
      --relay-tun) relay_link=yes; shift ;;
      *) die "unknown option \"$1\"" ;;
    esac
  done
  [[ $p =~ ^[A-Za-z0-9][A-Za-z0-9.-]*$ ]] || die "bad prefix \"$p\""
  # A stale topology of the same prefix (a crashed run) goes first; a
  # half-made one is taken down again.
  down "$p"
  trap 'down "$p"' ERR
  case $kind in
    link) up_link "$p" "$tun" "$relay_link" ;;
    nat|ipv6|private)
      [ "$relay_link" = no ] || die "--relay-tun needs the link kind"
      local default=masquerade ipv6=no lan_admin=198.51.100 lan_agent=192.0.2
      if [ "$kind" = ipv6 ]; then default=udp-drop ipv6=yes; fi
      if [ "$kind" = private ]; then lan_admin=192.168.1 lan_agent=10.0.0; fi
      mode_admin=${mode_admin:-$default} mode_agent=${mode_agent:-$default}
      check_mode "$mode_admin"; check_mode "$mode_agent"
      up_nat "$p" "$tun" "$ipv6" "$mode_admin" "$mode_agent" "$lan_admin" "$lan_agent" ;;
    *) die "unknown kind \"$kind\"" ;;
  esac
}

# The classifier's threshold over a 32-bit random draw is computed by the
# loader; here its qdisc is made and the classifier removed for 0.
cmd_loss() {
  local p=$1 percent=$2 ns dev
  [[ $percent =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "bad loss percent \"$percent\""
  set -- $(ends "$p")
  for end in "$1 $2" "$3 $4"; do
    read -r ns dev <<<"$end"
    tc -n "$ns" qdisc replace dev "$dev" clsact
    if awk -v x="$percent" 'BEGIN { exit !(x == 0) }'; then
      tc -n "$ns" filter del dev "$dev" egress 2>/dev/null || true
    else
      [ -n "${BRANTEL_NETNS_LOSS:-}" ] || die "BRANTEL_NETNS_LOSS names no loss classifier loader"
      in_ns "$ns" "$BRANTEL_NETNS_LOSS" "$dev" "$percent"
    fi
  done
}

# counter PREFIX ROLE NAME: the packets that a router's named counter saw.
counter() {
  in_ns "$(ns_of "$1" "$2")" nft list counter inet brantel "$3" |
    awk '/packets/ { for (i = 1; i < NF; i++) if ($i == "packets") print $(i + 1) }'
}

cmd_private() {
  case $2 in nat-admin|nat-agent) counter "$1" "$2" private ;; *) die "unknown role \"$2\"" ;; esac
}

cmd_drops() {
  local p=$1 role=$2 total=0 n ns dev
  case $role in
    nat-admin|nat-agent) counter "$p" "$role" dropped ;;
    link)
      set -- $(ends "$p")
      for end in "$1 $2" "$3 $4"; do
        read -r ns dev <<<"$end"
        n=$(tc -n "$ns" -s qdisc show dev "$dev" | awk '/qdisc clsact/ { c = 1 } c && /dropped/ {
              sub(/.*dropped /, ""); sub(/,.*/, ""); print; exit }')
        total=$((total + ${n:-0}))
      done
      echo "$total" ;;
    *) die "unknown role \"$role\"" ;;
  esac
}

cmd_sweep() {
  local run=${1:-} check=${2:-} found=0 ns pid rest
  [[ $run =~ ^[A-Za-z0-9]+$ ]] || die "bad run \"$run\""
  # Where namespaces are out of reach there is nothing to sweep: the check
  # is skipped.
  if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
    if [ "$check" = --check ]; then exit 77; fi
    exit 0
  fi
  for ns in $(ip netns list | awk '{print $1}' | grep -E "^brt${run}-[0-9]+-[0-9]+-" || true); do
    rest=${ns#"brt${run}-"}
    pid=${rest%%-*}
    if [ ! -d "/proc/$pid" ]; then
      echo "topology: removing leftover namespace $ns" >&2
      found=1
      [[ $rest =~ ^[0-9]+-[0-9]+ ]] && down "brt${run}-${BASH_REMATCH[0]}"
    fi
  done
  if [ "$check" = --check ] && ((found)); then exit 1; fi
}

(($#)) || die "usage: topology.sh up|down|nat|ends|relay-ends|loss|drops|private|sweep ..."
command=$1; shift
case $command in
  up) (($# >= 2)) || die "usage: up PREFIX KIND [options]"; cmd_up "$@" ;;
  down) (($# == 1)) || die "usage: down PREFIX"; down "$1" ;;
  ends) (($# == 1)) || die "usage: ends PREFIX"; ends "$1" ;;
  relay-ends) (($# == 1)) || die "usage: relay-ends PREFIX"; relay_ends "$1" ;;
  loss) (($# == 2)) || die "usage: loss PREFIX PERCENT"; cmd_loss "$@" ;;
  drops) (($# == 2)) || die "usage: drops PREFIX ROLE"; cmd_drops "$@" ;;
  nat) (($# == 3)) || die "usage: nat PREFIX ROLE MODE"; cmd_nat "$@" ;;
  private) (($# == 2)) || die "usage: private PREFIX ROLE"; cmd_private "$@" ;;
  sweep) (($# >= 1)) || die "usage: sweep RUN [--check]"; cmd_sweep "$@" ;;
  *) die "unknown command \"$command\"" ;;
esac
