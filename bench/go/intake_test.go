// The same intake in Go, for bench/intake.sh: url.ParseQuery over the form
// that parse_bench builds (written to the file named by $VYX_FORM), and a
// map of its 1000 names looked up with the names of list_bench, present and
// absent ("field_N" / "missing_N").
package intake

import (
	"net/url"
	"os"
	"strconv"
	"testing"
)

func form(b *testing.B) string {
	data, err := os.ReadFile(os.Getenv("VYX_FORM"))
	if err != nil {
		b.Fatal(err)
	}
	return string(data)
}

func BenchmarkParseQuery(b *testing.B) {
	body := form(b)
	b.SetBytes(int64(len(body)))
	b.ResetTimer()
	for i := 0; i < b.N; i++ {
		v, err := url.ParseQuery(body)
		if err != nil || len(v) != 1000 {
			b.Fatal("unexpected parse", err, len(v))
		}
	}
}

func names(prefix string) []string {
	n := make([]string, 1000)
	for i := range n {
		n[i] = prefix + strconv.Itoa(i)
	}
	return n
}

func lookup(b *testing.B, wanted []string, found bool) {
	m := make(map[string]string, 1000)
	for _, n := range names("field_") {
		m[n] = n
	}
	b.ResetTimer()
	wrong := false
	for i := 0; i < b.N; i++ {
		_, ok := m[wanted[i%len(wanted)]]
		wrong = wrong || ok != found
	}
	if wrong {
		b.Fatal("wrong answer")
	}
}

func BenchmarkLookupPresent(b *testing.B) { lookup(b, names("field_"), true) }
func BenchmarkLookupAbsent(b *testing.B)  { lookup(b, names("missing_"), false) }
