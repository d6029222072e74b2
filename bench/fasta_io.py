"""FASTA reading and writing and reverse complements for the simulation
scripts: the Python of bench/*.sh runs through bench_python of bench/lib.sh,
which puts this folder on the module path; scripts of this folder import it
as they are."""

_COMPLEMENT = {"A": "T", "C": "G", "G": "C", "T": "A", "N": "N"}


def read_fa(path):
    """The contig names in file order and {name: sequence} (upper case)."""
    seqs, order, name = {}, [], None
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith(">"):
            name = line[1:].split()[0]
            order.append(name)
            seqs[name] = []
        else:
            seqs[name].append(line.upper())
    return order, {n: "".join(s) for n, s in seqs.items()}


def write_fa(path, order, seqs):
    """The contigs of order from seqs, 60 bases a line."""
    with open(path, "w") as f:
        for name in order:
            f.write(">%s\n" % name)
            s = seqs[name]
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")


def rc(s):
    """The reverse complement of an ACGTN sequence."""
    return "".join(_COMPLEMENT[c] for c in reversed(s))
