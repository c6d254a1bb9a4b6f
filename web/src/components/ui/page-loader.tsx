import { LoaderCircle } from "lucide-react"

function PageLoader() {
  return (
    <div data-slot="page-loader" className="flex h-full items-center justify-center pt-8">
      <LoaderCircle className="animate-spin" />
    </div>
  )
}

export { PageLoader }
