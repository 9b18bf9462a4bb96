// A plain upload client, for comparison: reads a CSV whose header names the key column
// "kavroId", drops repeated keys with a map, writes chunks of at most maxBytes to temporary
// files and posts each one as a multipart form, one at a time. No report.
// Usage: upload <baseUrl> <token> <collection> <file.csv> [maxBytes]
package main

import (
	"bufio"
	"bytes"
	"encoding/csv"
	"encoding/json"
	"fmt"
	"io"
	"mime/multipart"
	"net/http"
	"net/url"
	"os"
	"strconv"
)

func post(client *http.Client, address, path string) (int, error) {
	var body bytes.Buffer
	form := multipart.NewWriter(&body)
	form.WriteField("type", "company")
	part, err := form.CreateFormFile("file", path)
	if err != nil {
		return 0, err
	}
	f, err := os.Open(path)
	if err != nil {
		return 0, err
	}
	_, err = io.Copy(part, f)
	f.Close()
	if err != nil {
		return 0, err
	}
	form.Close()
	resp, err := client.Post(address, form.FormDataContentType(), &body)
	if err != nil {
		return 0, err
	}
	defer resp.Body.Close()
	var answer struct {
		Error  bool              `json:"error"`
		Errors map[string]string `json:"errors"`
	}
	if err := json.NewDecoder(resp.Body).Decode(&answer); err != nil {
		return 0, err
	}
	// Read to the end, so the connection is kept for the next chunk.
	io.Copy(io.Discard, resp.Body)
	if resp.StatusCode != 200 || answer.Error {
		return 0, fmt.Errorf("upload failed: %s", resp.Status)
	}
	return len(answer.Errors), nil
}

func main() {
	if len(os.Args) < 5 {
		fmt.Fprintln(os.Stderr, "usage: upload <baseUrl> <token> <collection> <file.csv> [maxBytes]")
		os.Exit(2)
	}
	maxBytes := 700000
	if len(os.Args) > 5 {
		maxBytes, _ = strconv.Atoi(os.Args[5])
	}
	address := os.Args[1] + "/v2/customdata/" + url.PathEscape(os.Args[3]) +
		"/bulk?token=" + url.QueryEscape(os.Args[2]) + "&type=company"
	in, err := os.Open(os.Args[4])
	if err != nil {
		panic(err)
	}
	reader := csv.NewReader(bufio.NewReaderSize(in, 1<<16))
	header, err := reader.Read()
	if err != nil {
		panic(err)
	}
	keyColumn := -1
	for i, name := range header {
		if name == "kavroId" {
			keyColumn = i
		}
	}
	if keyColumn < 0 {
		panic("no kavroId column")
	}
	client := &http.Client{}
	seen := make(map[string]struct{})
	var chunk [][]string
	size := 0
	total, duplicates, rejected := 0, 0, 0
	flush := func() {
		if len(chunk) == 0 {
			return
		}
		file, err := os.CreateTemp("", "plain_upload")
		if err != nil {
			panic(err)
		}
		w := csv.NewWriter(bufio.NewWriter(file))
		w.Write(append([]string{"key"}, header...))
		w.WriteAll(chunk)
		if err := file.Close(); err != nil {
			panic(err)
		}
		n, err := post(client, address, file.Name())
		os.Remove(file.Name())
		if err != nil {
			panic(err)
		}
		rejected += n
		chunk = chunk[:0]
		size = 0
	}
	for {
		record, err := reader.Read()
		if err == io.EOF {
			break
		}
		if err != nil {
			panic(err)
		}
		total++
		key := record[keyColumn]
		if _, ok := seen[key]; ok {
			duplicates++
			continue
		}
		seen[key] = struct{}{}
		rowSize := len(key) + 1
		for _, field := range record {
			rowSize += len(field) + 1
		}
		if size+rowSize > maxBytes {
			flush()
		}
		chunk = append(chunk, append([]string{key}, record...))
		size += rowSize
	}
	flush()
	fmt.Printf("rows %d, duplicates %d, rejected %d\n", total, duplicates, rejected)
}
